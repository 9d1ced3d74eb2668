// The text shown for a search hit: a window around the first occurrence of
// the query, and that text split into plain and highlighted pieces.

const SNIPPET_HALF = 60;
const SNIPPET_HEAD = 120;

/** The query as a pattern that matches itself literally, ignoring case. */
function literal(query: string, flags: string): RegExp {
  return new RegExp(query.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&"), flags);
}

export function snippetOf(content: string, query: string): string {
  const head = () => `${content.slice(0, SNIPPET_HEAD)}...`;
  if (query === "") return head();
  const found = literal(query, "i").exec(content);
  if (!found) return head();
  const start = Math.max(0, found.index - SNIPPET_HALF);
  const end = Math.min(content.length, found.index + found[0].length + SNIPPET_HALF);
  return `${start > 0 ? "..." : ""}${content.slice(start, end)}${end < content.length ? "..." : ""}`;
}

export interface TextPiece {
  text: string;
  highlight: boolean;
}

/** The text split at every occurrence of the whole query, ignoring case. */
export function highlightPieces(text: string, query: string): TextPiece[] {
  if (query === "") return [{ text, highlight: false }];
  const pattern = literal(query, "gi");
  const pieces: TextPiece[] = [];
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > last) pieces.push({ text: text.slice(last, match.index), highlight: false });
    pieces.push({ text: match[0], highlight: true });
    last = match.index + match[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), highlight: false });
  return pieces;
}
