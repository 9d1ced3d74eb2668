// The header's search state, shared with the pages that show or filter by it.
import { api } from "./api";
import { showToast } from "./notifications";
import { createStore } from "./store";
import type { SearchHit } from "./types";

export interface SearchState {
  searchText: string;
  searchResults: SearchHit[];
  isSearching: boolean;
}

export const searchState = createStore<SearchState>({ searchText: "", searchResults: [], isSearching: false });

export const setSearchText = (searchText: string) => searchState.update({ searchText });

/**
 * The hits of a search answer. A search that finds nothing answers one
 * notice record ({message, search_type "none"}) instead of an empty list;
 * it is no hit and never shown as one.
 */
export function searchHits(answer: unknown): SearchHit[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (hit): hit is SearchHit =>
      typeof hit === "object" && hit !== null && !(typeof (hit as { message?: unknown }).message === "string" && !("chunk_id" in hit)),
  );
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
    const hits = searchHits(await api.searchMemory(text));
    if (hits.length > 0) {
      searchState.update({ searchResults: hits });
    } else {
      searchState.update({ searchResults: [] });
      showToast("No matching memory chunks found.", "info");
    }
  } catch (err) {
    console.error("Search error:", err);
    searchState.update({ searchResults: [] });
    showToast("Search failed.", "error");
  } finally {
    searchState.update({ isSearching: false });
  }
}

export function clearSearch(): void {
  searchState.update({ searchText: "", searchResults: [] });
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
