// The layered left-to-right layout of the knowledge graph, the node colours
// and the view's fit.
import dagre from "@dagrejs/dagre";
import { isAgentWritten } from "../../lib/text";
import type { GraphItem, Relationship } from "./graphData";

export const NODE_WIDTH = 180;
export const NODE_HEIGHT = 46;
export const layoutSettings = { rankdir: "LR", nodesep: 36, ranksep: 90, marginx: 20, marginy: 20 } as const;
export const MIN_SCALE = 0.6;
export const MAX_SCALE = 3;

export interface LayoutNode {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  entity: GraphItem;
}

export interface LayoutEdge {
  id: string;
  points: Array<{ x: number; y: number }>;
  label: string;
  confidence: number | undefined;
  source: string;
  target: string;
}

export interface GraphLayout {
  nodes: LayoutNode[];
  edges: LayoutEdge[];
  width: number;
  height: number;
}

export const emptyLayout: GraphLayout = { nodes: [], edges: [], width: 0, height: 0 };

interface EdgeData {
  label?: string;
  relationship?: Relationship;
  points?: Array<{ x: number; y: number }>;
}

/** Nodes only for items in some relationship; one edge per ordered pair, the later relationship winning. */
export function layoutKnowledgeGraph(items: GraphItem[], relationships: Relationship[]): GraphLayout {
  const g = new dagre.graphlib.Graph<Record<string, unknown>, { width: number; height: number; x?: number; y?: number }, EdgeData>();
  g.setGraph({ ...layoutSettings });
  g.setDefaultEdgeLabel(() => ({}));
  const byId = new Map(items.map((i) => [i.entity_id, i]));
  for (const r of relationships) {
    for (const id of [r.subject_id, r.object_id])
      if (byId.has(id) && !g.hasNode(id)) g.setNode(id, { width: NODE_WIDTH, height: NODE_HEIGHT });
  }
  for (const r of relationships) {
    if (g.hasNode(r.subject_id) && g.hasNode(r.object_id)) g.setEdge(r.subject_id, r.object_id, { label: r.predicate, relationship: r });
  }
  if (g.nodeCount() === 0) return emptyLayout;
  dagre.layout(g);
  const nodes = g.nodes().map((id) => {
    const n = g.node(id);
    return { id, x: n.x ?? 0, y: n.y ?? 0, width: n.width, height: n.height, entity: byId.get(id) as GraphItem };
  });
  const edges = g.edges().map((e, position) => {
    const data = g.edge(e);
    return {
      id: `${e.v}->${e.w}-${position}`,
      points: data.points ?? [],
      label: data.label ?? "",
      confidence: data.relationship?.confidence_score,
      source: e.v,
      target: e.w,
    };
  });
  const graph = g.graph() as { width?: number; height?: number };
  return { nodes, edges, width: graph.width ?? 0, height: graph.height ?? 0 };
}

export const nodeColors = {
  agent: { fill: "#1b3a2f", stroke: "#66bb6a" },
  profile: { fill: "#0f3d5e", stroke: "#4fc3f7" },
  actor: { fill: "#2a2a4e", stroke: "#ce93d8" },
  other: { fill: "#1a1a3a", stroke: "#ff9800" },
};

export function nodeStyle(item: GraphItem): { fill: string; stroke: string } {
  if (isAgentWritten(item)) return nodeColors.agent;
  if (item.entity_type === "User_Profile") return nodeColors.profile;
  if (["Person", "Organization", "Project"].includes(item.entity_type)) return nodeColors.actor;
  return nodeColors.other;
}

/** Names longer than 22 characters show their first 20 and an ellipsis. */
export function nodeLabel(name: string): string {
  const chars = Array.from(name ?? "");
  return chars.length > 22 ? `${chars.slice(0, 20).join("")}…` : name;
}

/** The scale that fits the drawing into the container, never enlarging; null when either has no size. */
export function fitScale(layoutWidth: number, layoutHeight: number, containerWidth: number, containerHeight: number): number | null {
  if (!layoutWidth || !layoutHeight || !containerWidth || !containerHeight) return null;
  return Math.min(1, Math.max(MIN_SCALE, Math.min(containerWidth / layoutWidth, containerHeight / layoutHeight)));
}
