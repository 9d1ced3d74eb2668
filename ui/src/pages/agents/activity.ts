// What the Activity and Chat tabs derive from the log, the tool table and the messages.
import { timeOf } from "../../lib/dates";
import type { AgentLogEntry, LiveChatMessage } from "../../lib/events";

/** The local time of day of a stored time; the text itself when it is not a time. */
export function timeOfDay(text: string | null | undefined): string {
  const ms = timeOf(text);
  return Number.isNaN(ms) ? (text ?? "") : new Date(ms).toLocaleTimeString();
}


export function filterAgentLog(entries: readonly AgentLogEntry[], filter: string): AgentLogEntry[] {
  const wanted = filter.toLowerCase();
  if (wanted === "") return [...entries];
  return entries.filter((e) => (e.tool ?? "").toLowerCase().includes(wanted) || (e.agent ?? "").toLowerCase().includes(wanted));
}

export interface ToolInfo {
  name: string;
  description?: string;
  inputSchema?: { properties?: Record<string, unknown>; required?: string[] };
}

/** "name(a, b?)": every argument in order, "?" after the optional ones. */
export function toolSignature(tool: ToolInfo): string {
  const required = tool.inputSchema?.required ?? [];
  const args = Object.keys(tool.inputSchema?.properties ?? {}).map((k) => (required.includes(k) ? k : `${k}?`));
  return `${tool.name}(${args.join(", ")})`;
}

export type ChatMessage = LiveChatMessage;

export const NEWEST_PAGE = 50;

/** Newest page, then live ones, then older pages; a later source replaces an earlier one with the same id; oldest first. */
export function mergedChatMessages(newest: readonly ChatMessage[], live: readonly ChatMessage[], older: readonly ChatMessage[]): ChatMessage[] {
  const byId = new Map<string, ChatMessage>();
  for (const source of [newest, live, older]) for (const m of source) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0));
}

export interface Receipt {
  agent_id: string;
  delivered_at: string | null;
  acked_at: string | null;
  delivery_count: number;
}

/** Receipt times are UTC without a zone. */
export const receiptTime = (text: string | null) => (text ? new Date(`${text}Z`).toLocaleString() : "");
