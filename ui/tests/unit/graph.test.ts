import { describe, expect, it } from "vitest";
import {
  itemsWithoutRelationships,
  relationshipsAmong,
  tooManyToDraw,
  typeList,
  visibleItems,
  type GraphFilters,
  type GraphItem,
  type Relationship,
} from "../../src/pages/graph/graphData";
import { fitScale, layoutKnowledgeGraph, nodeColors, nodeLabel, nodeStyle } from "../../src/pages/graph/graphLayout";

const item = (entity_id: string, entity_type: string, extra: Partial<GraphItem> = {}): GraphItem => ({ entity_id, entity_type, display_name: entity_id, ...extra });
const rel = (subject_id: string, predicate: string, object_id: string): Relationship => ({ subject_id, predicate, object_id, confidence_score: 0.9 });

const items = [
  item("ana", "Person", { display_name: "Ana Lima", metadata: { source: "mcp_agent", city: "Porto" } }),
  item("acme", "Organization"),
  item("bob", "Person"),
  item("topic-1", "Topic", { metadata: { note: "a+b" } }),
];
const rels = [rel("ana", "works_at", "acme"), rel("bob", "knows", "ana"), rel("topic-1", "about", "ghost")];
const filters = (patch: Partial<GraphFilters> = {}): GraphFilters => ({ types: new Set(), agentOnly: false, search: "", ...patch });
const ids = (list: GraphItem[]) => list.map((i) => i.entity_id);

describe("graph filters", () => {
  it.each<[string, Partial<GraphFilters>, string[]]>([
    ["nothing chosen", {}, ["ana", "acme", "bob", "topic-1"]],
    ["a type", { types: new Set(["Person"]) }, ["ana", "bob"]],
    ["agent-created only", { agentOnly: true }, ["ana"]],
    ["search over the metadata text", { search: "porto" }, ["ana"]],
    ["search over the type", { search: "organ" }, ["acme"]],
    ["search taken literally", { search: "a+b" }, ["topic-1"]],
    ["search not trimmed", { search: "  acme" }, []],
  ])("%s", (_name, patch, shown) => expect(ids(visibleItems(items, filters(patch)))).toEqual(shown));

  it("a searched item keeps its relationships and its neighbours", () => {
    const found = visibleItems(items, filters({ search: "porto" }), rels);
    expect(ids(found)).toEqual(["ana", "acme", "bob"]);
    expect(relationshipsAmong(rels, found)).toEqual([rels[0], rels[1]]);
    expect(itemsWithoutRelationships(found, relationshipsAmong(rels, found))).toEqual([]);
    // Neighbours still pass the type filter; a search that finds nothing shows nothing.
    expect(ids(visibleItems(items, filters({ search: "porto", types: new Set(["Person"]) }), rels))).toEqual(["ana", "bob"]);
    expect(visibleItems(items, filters({ search: "nobody" }), rels)).toEqual([]);
  });

  it("keeps relationships between visible items only, and lists the rest without relationships", () => {
    expect(relationshipsAmong(rels, items)).toHaveLength(2); // the one to an unknown id is not counted
    const people = visibleItems(items, filters({ types: new Set(["Person"]) }));
    const among = relationshipsAmong(rels, people);
    expect(among).toEqual([rels[1]]);
    expect(ids(itemsWithoutRelationships(items, relationshipsAmong(rels, items)))).toEqual(["topic-1"]);
    expect(typeList([...items, item("z", "Organization"), item("y", "alpha")])).toEqual(["Organization", "Person", "Topic", "alpha"]);
  });

  it.each([
    [150, 0, false],
    [151, 0, true],
    [151, 1, false],
  ])("%i visible items with %i types chosen: too many = %s", (n, chosen, expected) =>
    expect(tooManyToDraw(n, filters({ types: new Set(chosen ? ["Topic"] : []) }))).toBe(expected));
});

describe("graph layout", () => {
  it("draws one edge per ordered pair with the last predicate, and no node for items without relationships", () => {
    const abItems = [item("A", "Topic"), item("B", "Topic"), item("C", "Topic")];
    const layout = layoutKnowledgeGraph(abItems, [rel("A", "first", "B"), rel("A", "second", "B"), rel("A", "third", "B"), rel("A", "x", "ghost")]);
    expect(layout.nodes.map((n) => [n.id, n.width, n.height])).toEqual([
      ["A", 180, 46],
      ["B", 180, 46],
    ]);
    expect(layout.edges.map((e) => [e.id, e.label, e.source, e.target])).toEqual([["A->B-0", "third", "A", "B"]]);
    expect(layout.edges[0].points.length).toBeGreaterThanOrEqual(2);
    const [a, b] = layout.nodes;
    expect(b.x - a.x).toBe(180 + 90); // ranks run left to right, 90 apart
    expect(a.x - a.width / 2).toBe(20); // left margin
    expect(layout.width).toBe(20 + 180 + 90 + 180 + 20);
    expect(layout.height).toBe(20 + 46 + 20);
  });

  it("lays out nothing into an empty drawing", () => {
    expect(layoutKnowledgeGraph([item("A", "Topic")], [])).toEqual({ nodes: [], edges: [], width: 0, height: 0 });
  });

  it.each([
    [item("p", "User_Profile", { metadata: { source: "agent" } }), nodeColors.agent],
    [item("p", "User_Profile"), nodeColors.profile],
    [item("o", "Organization"), nodeColors.actor],
    [item("p", "Project"), nodeColors.actor],
    [item("t", "Topic"), nodeColors.other],
  ])("%j is coloured %j", (it_, colours) => expect(nodeStyle(it_)).toEqual(colours));

  it.each([
    ["x".repeat(22), "x".repeat(22)],
    ["y".repeat(23), `${"y".repeat(20)}…`],
  ])("label of %s", (name, label) => expect(nodeLabel(name)).toBe(label));

  it.each([
    [[400, 200, 800, 600], 1], // never enlarged
    [[1600, 600, 800, 600], 0.6], // clamped at the least
    [[1000, 500, 800, 600], 0.8],
    [[0, 200, 800, 600], null],
    [[400, 200, 800, 0], null],
  ])("fit of %j is %j", (sizes, scale) => expect(fitScale(...(sizes as [number, number, number, number]))).toBe(scale));
});
