import { describe, expect, it } from "vitest";
import { ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const entities = [
  { entity_id: "me", entity_type: "User_Profile", display_name: '<img src=x onerror="alert(1)">', metadata: { source: "mcp_agent", city: "Porto" } },
  { entity_id: "acme", entity_type: "Organization", display_name: "Acme Corporation International Ltd" },
  { entity_id: "bob", entity_type: "Person", display_name: "Bob" },
  { entity_id: "carol", entity_type: "Person", display_name: "Carol" },
  { entity_id: "note", entity_type: "Topic", display_name: "Loose note" },
];
const relationships = [
  { subject_id: "me", predicate: "works_at", object_id: "acme", confidence_score: 1 },
  { subject_id: "bob", predicate: "knows", object_id: "me", confidence_score: 0.8 },
  { subject_id: "carol", predicate: "works_at", object_id: "acme", confidence_score: 0.7 },
  { subject_id: "note", predicate: "mentions", object_id: "ghost", confidence_score: 0.5 },
];
// The back end counts orphans over file entities too, which are no items
// here: the figure follows the items shown, like the list below it.
const health = { orphan_entity_count: 2, possible_duplicate_cluster_count: 2, thin_metadata_count: 3 };

describe("knowledge graph page", () => {
  it("draws the relationships, filters by type and search, and shows an item in the drawer", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/graph",
      fixtures: { get_entities: ok(entities), get_knowledge_graph_data: ok(relationships), get_graph_health: ok(health) },
    });
    const { page } = app;
    const figures = page.getByTestId("graph-figures");
    await figures.waitFor();
    expect((await figures.innerText()).replace(/\s+/g, " ")).toBe(
      "5 Items 3 Relationships 1 Orphans (no relationships) 2 Possible duplicates 3 Thin metadata",
    );
    const nodes = page.locator("[data-node]");
    await expect.poll(() => nodes.count()).toBe(4);
    expect(await page.locator("[data-edge]").count()).toBe(3);
    expect(await page.locator('[data-node="me"] > rect').getAttribute("fill")).toBe("#1b3a2f"); // agent-created beats the profile colour
    expect(await page.locator('[data-node="acme"] text').first().textContent()).toBe("Acme Corporation Int…");
    expect(await page.locator("svg image, img[src=x]").count()).toBe(0);
    const loners = page.getByRole("group", { name: "Items with no relationships" });
    expect(await loners.innerText()).toBe("Loose note");
    await app.shot("graph-all");

    const canvas = page.getByTestId("graph-canvas");
    const scale = async () => Number(await canvas.getAttribute("data-scale"));
    await expect.poll(scale).toBe(1);
    await page.getByRole("button", { name: "Zoom in" }).click();
    await expect.poll(scale).toBeCloseTo(Math.exp(0.3), 5);
    // A search that leaves every item visible lays nothing out again, so the view stays.
    const search = page.getByPlaceholder("Filter graph relations by node...");
    await search.fill("e");
    await page.waitForTimeout(300);
    expect(await scale()).toBeCloseTo(Math.exp(0.3), 5);
    await search.fill("");
    await page.getByRole("button", { name: "Reset view" }).click();
    await expect.poll(scale).toBe(1);

    await page.locator('[data-node="me"]').click({ force: true });
    const drawer = page.getByRole("complementary", { name: "Item details" });
    await drawer.getByText("Agent-created").waitFor();
    expect(await drawer.locator("pre").innerText()).toBe(JSON.stringify(entities[0].metadata, null, 2));
    expect(await drawer.getByRole("list", { name: "Item relationships" }).innerText()).toBe("me works_at acme\nbob knows me");
    await app.shot("graph-drawer");

    // Only people: Carol's one relationship goes to an organisation, so she is listed without one.
    const filtersRow = page.getByRole("group", { name: "Graph filters" });
    expect(await filtersRow.getByRole("button").allInnerTexts()).toEqual(["Organization", "Person", "Topic", "User_Profile", "Agent-created only"]);
    await filtersRow.getByRole("button", { name: "Person" }).click();
    await drawer.waitFor({ state: "detached" }); // the selected item is hidden
    await page.getByText("No relationships to display").waitFor();
    await loners.getByRole("button", { name: "Carol" }).click();
    await drawer.getByText("No relationships recorded for this item.").waitFor();
    await filtersRow.getByRole("button", { name: "Person" }).click();
    await filtersRow.getByRole("button", { name: "Agent-created only" }).click();
    await drawer.waitFor({ state: "detached" });

    await filtersRow.getByRole("button", { name: "Agent-created only" }).click();
    // The found item is drawn with its neighbours and the relationships between them.
    await page.getByPlaceholder("Filter graph relations by node...").fill("porto");
    await expect.poll(async () => (await nodes.evaluateAll((all) => all.map((n) => n.getAttribute("data-node")))).sort()).toEqual(["acme", "bob", "me"]);
    expect(await page.locator("[data-edge]").count()).toBe(2);
    expect(await page.getByText("No relationships to display").count()).toBe(0);
    await app.shot("graph-search");

    // The next page starts with its own empty filter, not this page's text.
    await page.getByRole("link", { name: "Files" }).click();
    await page.getByRole("heading", { name: /^Files/ }).waitFor();
    expect(await page.getByRole("textbox", { name: "Search" }).inputValue()).toBe("");
    expect(app.errors).toEqual([]);
  });

  it("asks for a type above 150 items, then lays out 2,000 items and pans them", async () => {
    const many = Array.from({ length: 2000 }, (_, i) => ({ entity_id: `t${i}`, entity_type: "Topic", display_name: `Topic ${i}` }));
    const links = many.slice(1).map((_, i) => ({ subject_id: `t${Math.floor(i / 3)}`, predicate: "leads_to", object_id: `t${i + 1}`, confidence_score: 1 }));
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/graph",
      fixtures: { get_entities: ok(many), get_knowledge_graph_data: ok(links), get_graph_health: ok(health) },
    });
    const { page } = app;
    await page.getByText("2000 items — pick a type to render the graph").waitFor();
    expect(await page.locator("[data-node]").count()).toBe(0);

    const started = Date.now();
    await page.getByRole("group", { name: "Graph filters" }).getByRole("button", { name: "Topic" }).click();
    await expect.poll(() => page.locator("[data-node]").count(), { timeout: 60_000 }).toBe(2000);
    console.log(`2,000 items, 1,999 relationships: laid out and drawn in ${Date.now() - started} ms`);
    const canvas = page.getByTestId("graph-canvas");
    expect(Number(await canvas.getAttribute("data-scale"))).toBe(0.6);

    const svg = canvas.locator("svg");
    const before = await svg.evaluate((el) => (el as SVGElement).style.transform);
    const box = (await canvas.boundingBox())!;
    // Frames the page paints while the drag runs, counted in the page.
    await page.evaluate(() => {
      const w = window as unknown as { __frames: number; __counting: boolean };
      w.__frames = 0;
      w.__counting = true;
      const tick = () => {
        w.__frames += 1;
        if (w.__counting) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const panStarted = Date.now();
    await page.mouse.move(box.x + 200, box.y + 200);
    await page.mouse.down();
    for (let i = 1; i <= 20; i++) await page.mouse.move(box.x + 200 + i * 10, box.y + 200 + i * 5);
    await page.mouse.up();
    const frames = await page.evaluate(() => {
      const w = window as unknown as { __frames: number; __counting: boolean };
      w.__counting = false;
      return w.__frames;
    });
    const panMs = Date.now() - panStarted;
    console.log(`panning 20 steps over 2,000 nodes: ${panMs} ms, ${Math.round((frames * 1000) / panMs)} frames/s painted`);
    const after = await svg.evaluate((el) => (el as SVGElement).style.transform);
    expect(after).not.toBe(before);
    expect(after).toMatch(/scale\(0\.6\)/);
    await app.shot("graph-2000");
  });
});
