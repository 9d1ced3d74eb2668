// The header's search state, shared with the pages that show or filter by it.
import { api } from "./api";
import { showToast } from "./notifications";
import { createStore } from "./store";
import type { SearchHit } from "./types";

export interface SearchState {
  searchText: string;
  searchResults: SearchHit[];
  /** How many chunks the search found in all; `atLeast`: there may be more. */
  found: { count: number; atLeast: boolean } | null;
  isSearching: boolean;
}

export const searchState = createStore<SearchState>({ searchText: "", searchResults: [], found: null, isSearching: false });

export const setSearchText = (searchText: string) => searchState.update({ searchText });

/**
 * The hits of a search answer. A search that finds nothing answers one
 * notice record ({message, search_type "none"}) instead of an empty list;
 * it is no hit and never shown as one.
 */
export function searchHits(answer: unknown): SearchHit[] {
  const list = Array.isArray(answer) ? answer : (answer as { hits?: unknown } | null)?.hits;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (hit): hit is SearchHit =>
      typeof hit === "object" && hit !== null && !(typeof (hit as { message?: unknown }).message === "string" && !("chunk_id" in hit)),
  );
}

/** How many the search found in all, when its answer says (never fewer than the hits). */
export function searchFound(answer: unknown, hits: number): SearchState["found"] {
  const { found, at_least } = (answer ?? {}) as { found?: unknown; at_least?: unknown };
  if (typeof found !== "number" || !Number.isFinite(found)) return null;
  return { count: Math.max(Math.floor(found), hits), atLeast: at_least === true };
}

/** "Search Results (N)", or, when more were found than are shown, how many. */
export function searchResultsTitle(shown: number, found: SearchState["found"]): string {
  if (!found || (found.count <= shown && !found.atLeast)) return `Search Results (${shown.toLocaleString()})`;
  const count = found.atLeast ? `more than ${found.count.toLocaleString()}` : found.count.toLocaleString();
  return `Search Results (${shown.toLocaleString()} shown of ${count} found)`;
}

// The longest query the agents' search_memory tool takes; the window's
// search box holds to it too.
export const MAX_SEARCH_CHARS = 4000;

export async function runSearch(): Promise<void> {
  const text = searchState.get().searchText.trim();
  if (text === "") return;
  const length = [...text].length;
  if (length > MAX_SEARCH_CHARS) {
    showToast(`Search text is too long: ${length.toLocaleString()} characters (at most ${MAX_SEARCH_CHARS.toLocaleString()}).`, "error");
    return;
  }
  searchState.update({ isSearching: true });
  try {
    const answer = await api.searchMemory(text);
    const hits = searchHits(answer);
    if (hits.length > 0) {
      searchState.update({ searchResults: hits, found: searchFound(answer, hits.length) });
    } else {
      searchState.update({ searchResults: [], found: null });
      showToast("No matching memory chunks found.", "info");
    }
  } catch (err) {
    console.error("Search error:", err);
    searchState.update({ searchResults: [], found: null });
    showToast("Search failed.", "error");
  } finally {
    searchState.update({ isSearching: false });
  }
}

export function clearSearch(): void {
  searchState.update({ searchText: "", searchResults: [], found: null });
}

export type SearchMode = "files" | "graph" | "tasks" | "off" | "global";

export function searchModeFor(path: string): { mode: SearchMode; placeholder: string } {
  switch (path) {
    case "/files":
      return { mode: "files", placeholder: "Filter files by name..." };
    case "/graph":
      return { mode: "graph", placeholder: "Filter graph relations by node..." };
    case "/tasks":
      return { mode: "tasks", placeholder: "Filter tasks by title, description, or category..." };
    case "/agents":
    case "/settings":
      return { mode: "off", placeholder: "Search is disabled on Agents/Settings" };
    default:
      return { mode: "global", placeholder: "Search document contents globally..." };
  }
}
