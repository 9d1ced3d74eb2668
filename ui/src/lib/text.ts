// Small text helpers the views share.
import type { AccessRequest } from "./types";

/** The text after the last "/" or "\", or the whole path when that is empty. */
export function baseName(path: string): string {
  const tail = path.split(/[/\\]/).pop() ?? "";
  return tail === "" ? path : tail;
}

/** Agent-supplied text made safe to show inline: control characters removed, at most 60 characters kept. */
export function cleanAgentText(text: string | null | undefined): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = (text ?? "").replace(/[\u0000-\u001f\u007f]/g, "");
  const chars = Array.from(cleaned);
  return chars.length > 60 ? `${chars.slice(0, 60).join("")}…` : cleaned;
}

/** "<m>m <s>s" from one minute on, else "<s>s"; never below 0; empty without a start. */
export function elapsedLabel(start: number | null | undefined, now = Date.now()): string {
  if (start === null || start === undefined) return "";
  const seconds = Math.max(0, Math.floor((now - start) / 1000));
  return seconds >= 60 ? `${Math.floor(seconds / 60)}m ${seconds % 60}s` : `${seconds}s`;
}

/** What an access request asks for, read after "<agent> wants", and whether it is a broad grant. */
export function describeAccessRequest(request: Pick<AccessRequest, "kind" | "target">): { text: string; broad: boolean } {
  const target = request.target ?? "";
  if (request.kind === "fact_domain")
    return target
      ? { text: `to read and propose facts in the “${cleanAgentText(target)}” domain`, broad: false }
      : { text: "to read and propose facts (it didn’t say which domain)", broad: false };
  switch (target) {
    case "communication":
      return { text: "communication access — search your vault, facts, tasks and messages", broad: false };
    case "profile":
      return { text: "profile access — read and update your profile", broad: false };
    case "full_rw":
      return { text: "FULL read/write access — create, edit and delete files in your vault", broad: true };
    default:
      return { text: `“${cleanAgentText(target)}” access`, broad: true };
  }
}

/** "<n> <word>" with "s" added unless n is 1. */
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** True for items an agent wrote (their metadata names an agent as the source). */
export function isAgentWritten(item: { metadata?: { source?: unknown } | null } | null | undefined): boolean {
  const source = item?.metadata?.source;
  return source === "mcp_agent" || source === "agent";
}

export const postingStatuses = ["saved", "applied", "interviewing", "offer", "rejected", "withdrawn"] as const;
