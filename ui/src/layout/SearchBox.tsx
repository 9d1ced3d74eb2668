import { useLayoutEffect, useRef } from "react";
import { useLocation } from "react-router";
import { Icon } from "../components/Icon";
import { clearSearch, runSearch, searchModeFor, searchState, setSearchText } from "../lib/search";
import { useStore } from "../lib/store";

export function SearchBox() {
  const { pathname } = useLocation();
  const { searchText, isSearching } = useStore(searchState);
  const { mode, placeholder } = searchModeFor(pathname);
  // Each page starts with its own empty filter: text typed on one page
  // would otherwise hide items on the next. Cleared before the new page is
  // painted, so nothing typed on it can be lost to a late clear.
  const shownFor = useRef(pathname);
  useLayoutEffect(() => {
    if (shownFor.current === pathname) return;
    shownFor.current = pathname;
    clearSearch();
  }, [pathname]);
  const off = mode === "off";
  const global = mode === "global";
  const buttonTitle = isSearching ? "Searching…" : global ? "Search" : off ? "Search is off on this page" : "This page filters as you type";
  return (
    <div className="flex min-w-0 flex-1 items-center gap-2">
      <div className="relative min-w-0 flex-1">
        <input
          type="text"
          className="text-field pr-8"
          aria-label="Search"
          placeholder={placeholder}
          disabled={off}
          // Off here: another page's query would read as this page's.
          value={off ? "" : searchText}
          onChange={(e) => setSearchText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && global) void runSearch();
            if (e.key === "Escape" && !off && searchText !== "") clearSearch();
          }}
        />
        {!off && searchText !== "" ? (
          <button
            type="button"
            aria-label="Clear search"
            title="Clear (Esc)"
            className="absolute right-2 top-1/2 -translate-y-1/2 text-ink-muted hover:text-ink"
            onClick={clearSearch}
          >
            ×
          </button>
        ) : null}
      </div>
      <button
        type="button"
        aria-label="Search"
        title={buttonTitle}
        disabled={!global || isSearching}
        className={`flex h-9 w-9 items-center justify-center rounded-md ${global ? "text-accent-blue" : "text-ink-faint opacity-50"} ${isSearching ? "animate-pulse" : ""}`}
        onClick={() => void runSearch()}
      >
        <Icon name="search" size="md" />
      </button>
    </div>
  );
}
