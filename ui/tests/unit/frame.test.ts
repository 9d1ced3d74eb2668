import { readFileSync } from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { chunkViewer, closeChunkViewer, openChunkViewer } from "../../src/lib/chunkViewer";
import { toasts } from "../../src/lib/notifications";
import { clearSearch, MAX_SEARCH_CHARS, runSearch, searchModeFor, searchResultsTitle, searchState, setSearchText } from "../../src/lib/search";
import { followWindowWidth, sidebarState, toggleSidebar } from "../../src/lib/sidebar";
import { isAgentWritten } from "../../src/lib/text";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";

const shell = () => (window as unknown as { __fakeShell: FakeShellControl }).__fakeShell;
const toastTexts = () => toasts.get().map((t) => t.message);

beforeEach(() => {
  toasts.set([]);
  clearSearch();
  closeChunkViewer();
});

describe("global search", () => {
  it("does nothing for blank text, sends the trimmed text, and tells when nothing matched", async () => {
    installFakeShell({ search_memory: [{ ok: true, value: [{ chunk_id: "c1" }] }, { ok: true, value: [] }, { ok: false, value: "Search failed: db" }] });
    setSearchText("   ");
    await runSearch();
    expect(shell().calls).toEqual([]);

    setSearchText("  tax return ");
    await runSearch();
    expect(shell().calls).toEqual([{ cmd: "search_memory", args: { query: "tax return" } }]);
    expect(searchState.get()).toMatchObject({ searchResults: [{ chunk_id: "c1" }], isSearching: false });

    await runSearch();
    expect(searchState.get().searchResults).toEqual([]);
    expect(toastTexts()).toEqual(["No matching memory chunks found."]);

    await runSearch();
    expect(toastTexts()).toEqual(["No matching memory chunks found.", "Search failed."]);
    expect(searchState.get().isSearching).toBe(false);
  });

  it.each([
    ["the hits are all there is", { hits: [{ chunk_id: "c1" }, { chunk_id: "c2" }], found: 2, at_least: false }, "Search Results (2)"],
    ["more were found", { hits: [{ chunk_id: "c1" }, { chunk_id: "c2" }], found: 1500, at_least: false }, "Search Results (2 shown of 1,500 found)"],
    ["a scan stopped at its cap", { hits: [{ chunk_id: "c1" }], found: 1, at_least: true }, "Search Results (1 shown of more than 1 found)"],
    ["an answer without a count", [{ chunk_id: "c1" }], "Search Results (1)"],
  ])("says how many were found when %s", async (_, answer, title) => {
    installFakeShell({ search_memory: { ok: true, value: answer } });
    setSearchText("tax");
    await runSearch();
    const { searchResults, found } = searchState.get();
    expect(searchResultsTitle(searchResults.length, found)).toBe(title);
  });

  it("sends a query of up to the agents' 4,000 characters and refuses a longer one with its length", async () => {
    installFakeShell({ search_memory: { ok: true, value: [{ chunk_id: "c1" }] } });
    const catalogue = JSON.parse(readFileSync(path.resolve(__dirname, "../../../src/mcp_tools/mcp_tools_list.json"), "utf8")) as {
      name: string;
      inputSchema: { properties: Record<string, { maxLength?: number }> };
    }[];
    expect(catalogue.find((t) => t.name === "search_memory")!.inputSchema.properties.query.maxLength).toBe(MAX_SEARCH_CHARS);
    setSearchText("x".repeat(100_000));
    await runSearch();
    expect(shell().calls).toEqual([]);
    expect(toastTexts()).toEqual(["Search text is too long: 100,000 characters (at most 4,000)."]);
    setSearchText("é".repeat(MAX_SEARCH_CHARS)); // characters, not bytes
    await runSearch();
    expect(shell().names()).toEqual(["search_memory"]);
  });

  it.each([
    ["/files", "files"],
    ["/graph", "graph"],
    ["/tasks", "tasks"],
    ["/agents", "off"],
    ["/settings", "off"],
    ["/facts", "global"],
    ["/jobs", "global"],
    ["/dashboard", "global"],
  ])("on %s the search box is in mode %s", (path, mode) => expect(searchModeFor(path).mode).toBe(mode));
});

describe("sidebar", () => {
  it("follows the window's width until toggled by hand", () => {
    sidebarState.set({ sidebarCollapsed: false, toggledByHand: false });
    followWindowWidth(1100);
    expect(sidebarState.get().sidebarCollapsed).toBe(true);
    followWindowWidth(1300);
    expect(sidebarState.get().sidebarCollapsed).toBe(false);
    toggleSidebar();
    followWindowWidth(1300);
    expect(sidebarState.get().sidebarCollapsed).toBe(true);
  });
});

describe("chunk viewer", () => {
  it("never opens when the chunks cannot be loaded, and opens empty for a file without chunks", async () => {
    installFakeShell({ get_file_chunks: [{ ok: false, value: "no such table" }, { ok: true, value: null }] });
    await openChunkViewer("/v/a.md");
    expect(chunkViewer.get().path).toBeNull();
    expect(toastTexts()).toEqual(["Failed to load file contents."]);
    await openChunkViewer("/v/b.md");
    expect(chunkViewer.get()).toEqual({ path: "/v/b.md", chunks: [] });
  });
});

it("agent-written items", () => {
  expect(isAgentWritten({ metadata: { source: "mcp_agent" } })).toBe(true);
  expect(isAgentWritten({ metadata: { source: "agent" } })).toBe(true);
  expect(isAgentWritten({ metadata: { source: "user" } })).toBe(false);
  expect(isAgentWritten({})).toBe(false);
});
