import { useState } from "react";
import { Card } from "../../components/Card";
import { openChunkViewer } from "../../lib/chunkViewer";
import { localDate } from "../../lib/dates";
import { searchResultsTitle, searchState } from "../../lib/search";
import { useStore } from "../../lib/store";
import { baseName } from "../../lib/text";
import { highlightPieces, snippetOf } from "./snippet";

const textField = (hit: Record<string, unknown>, key: string) => (typeof hit[key] === "string" ? (hit[key] as string) : "");

export function SearchResults() {
  const { searchResults, searchText, found } = useStore(searchState);
  const [expanded, setExpanded] = useState<string | null>(null);
  if (searchResults.length === 0) return null;
  return (
    <Card accent="blue" className="mb-6">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="text-sm font-bold text-accent-blue">{searchResultsTitle(searchResults.length, found)}</h2>
        <button type="button" className="btn-secondary" onClick={() => searchState.update({ searchResults: [], found: null })}>
          Clear
        </button>
      </div>
      <ul className="divide-y divide-border rounded-md border border-border bg-base" aria-label="Search results">
        {searchResults.map((hit, index) => {
          const key = textField(hit, "chunk_id") || `#${index}`;
          const source = textField(hit, "source_file");
          const content = textField(hit, "content");
          const open = expanded === key;
          return (
            <li key={`${key}-${index}`} className="p-3">
              <div className="flex items-center justify-between gap-2 text-xs text-ink-faint">
                {source ? (
                  <button type="button" title={source} className="underline decoration-dotted" onClick={() => void openChunkViewer(source)}>
                    <strong>Source:</strong> {baseName(source)}
                  </button>
                ) : (
                  <span>
                    <strong>Source:</strong> Unknown
                  </span>
                )}
                <span>{localDate(textField(hit, "created_at"))}</span>
              </div>
              <p className="my-2 whitespace-pre-wrap text-sm italic text-ink [overflow-wrap:anywhere]" data-testid="hit-text">
                {open
                  ? content
                  : highlightPieces(snippetOf(content, searchText), searchText).map((piece, i) =>
                      piece.highlight ? (
                        <mark key={i} className="search-highlight">
                          {piece.text}
                        </mark>
                      ) : (
                        <span key={i}>{piece.text}</span>
                      ),
                    )}
              </p>
              <button type="button" className="btn-secondary" onClick={() => setExpanded(open ? null : key)}>
                {open ? "Hide Full Chunk" : "View Full Chunk"}
              </button>
            </li>
          );
        })}
      </ul>
    </Card>
  );
}
