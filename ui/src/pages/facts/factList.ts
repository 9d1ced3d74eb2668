// The Facts page's derived values: tabs, search, grouping, duplicates,
// disputes, the edit dialog's value conversion and the move dialog's labels.
import { baseName, plural } from "../../lib/text";

export interface FactSource {
  file: string;
  note?: string | null;
}
export interface Fact {
  id: string;
  statement: string;
  domain: string;
  kind: string;
  status: string;
  version: number;
  fields: Record<string, unknown>;
  tags: string[];
  sources: FactSource[];
  parent_id: string | null;
  dispute_group: string | null;
  disputed: boolean;
}

export type FactTab = "pending" | "disputes" | "confirmed" | "rejected";
export const factTabs: Array<{ id: FactTab; label: string; status: string | null }> = [
  { id: "pending", label: "Pending review", status: "inferred" },
  { id: "disputes", label: "Disputes", status: null },
  { id: "confirmed", label: "Confirmed", status: "user_confirmed" },
  { id: "rejected", label: "Rejected", status: "rejected" },
];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The list command's elements, with every field the page reads given a safe value. */
export function asFacts(data: unknown): Fact[] {
  if (!Array.isArray(data)) return [];
  return data.filter(isObject).map((f) => ({
    id: text(f.id),
    statement: text(f.statement),
    domain: text(f.domain),
    kind: text(f.kind),
    status: text(f.status),
    version: typeof f.version === "number" ? f.version : 1,
    fields: isObject(f.fields) ? f.fields : {},
    tags: Array.isArray(f.tags) ? f.tags.filter((t): t is string => typeof t === "string") : [],
    sources: Array.isArray(f.sources)
      ? f.sources.filter(isObject).map((s) => ({ file: text(s.file), note: typeof s.note === "string" ? s.note : null }))
      : [],
    parent_id: typeof f.parent_id === "string" && f.parent_id !== "" ? f.parent_id : null,
    dispute_group: typeof f.dispute_group === "string" && f.dispute_group !== "" ? f.dispute_group : null,
    disputed: f.disputed === true,
  }));
}

/** `search` is already trimmed and lower-cased. */
export function factMatchesSearch(fact: Fact, search: string): boolean {
  if (search === "") return true;
  const haystack = [fact.id, fact.statement, fact.kind, fact.domain, ...fact.tags, ...fact.sources.flatMap((s) => [s.file, s.note ?? ""])];
  return haystack.some((t) => t.toLowerCase().includes(search));
}

export function factDuplicateKey(fact: Fact): string {
  const names = Object.keys(fact.fields).sort();
  const x = names.length > 0 ? ["fields", names.map((n) => [n, fact.fields[n]])] : ["statement", fact.statement.toLowerCase()];
  return JSON.stringify([fact.domain, fact.kind.toLowerCase(), x]);
}

/** An exact value as the page shows and edits it. */
export const valueText = (value: unknown) => (typeof value === "string" ? value : JSON.stringify(value));

export function parseExactValue(name: string, textValue: string, original: Record<string, unknown>): unknown {
  if (Object.prototype.hasOwnProperty.call(original, name) && valueText(original[name]) === textValue) return original[name];
  const trimmed = textValue.trim();
  if (trimmed === "true") return true;
  if (trimmed === "false") return false;
  if (trimmed !== "") {
    const n = Number(trimmed);
    if (Number.isFinite(n)) return n;
  }
  return trimmed;
}

// The longest statement an agent may propose; the window holds to it too.
export const MAX_STATEMENT_CHARS = 1000;

/** Why an edited fact cannot be saved yet, or null: what the user confirms must say something. */
export function factEditProblem(statement: string, rows: { name: string; value: string }[]): string | null {
  if (statement.trim() === "") return "The statement cannot be empty.";
  if ([...statement.trim()].length > MAX_STATEMENT_CHARS) return `The statement must be at most ${MAX_STATEMENT_CHARS} characters.`;
  if (rows.some((r) => r.name.trim() === "")) return "Every exact value needs a name.";
  const blank = rows.find((r) => r.value.trim() === "");
  if (blank) return `The exact value "${blank.name.trim()}" is empty (only spaces); fill it in or remove it.`;
  return null;
}

export const normalizeFactLabel = (label: string) => label.trim().toLowerCase().replace(/\s+/g, "_");
export const validFactLabel = (label: string) => /^[a-z0-9_-]{1,40}$/.test(label);

export interface FactFilters {
  tab: FactTab;
  domain: string;
  search: string;
}

const passes = (fact: Fact, domain: string, search: string) => (domain === "" || fact.domain === domain) && factMatchesSearch(fact, search);

function inTab(fact: Fact, tab: FactTab): boolean {
  const status = factTabs.find((t) => t.id === tab)?.status;
  if (!status || fact.status !== status) return false;
  return !(tab === "pending" && fact.disputed);
}

export const domainsOf = (facts: Fact[]) => [...new Set(facts.map((f) => f.domain))].sort();

export const shownFacts = (facts: Fact[], { tab, domain, search }: FactFilters) =>
  facts.filter((f) => inTab(f, tab) && passes(f, domain, search));

function groupBy<T>(items: T[], key: (item: T) => string): Array<{ key: string; items: T[] }> {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const k = key(item);
    const list = groups.get(k);
    if (list) list.push(item);
    else groups.set(k, [item]);
  }
  return [...groups].map(([k, list]) => ({ key: k, items: list }));
}

export function disputeGroups(facts: Fact[], domain: string, search: string): Fact[][] {
  const disputed = facts.filter((f) => f.disputed && f.dispute_group !== null);
  return groupBy(disputed, (f) => f.dispute_group as string)
    .map((g) => g.items)
    .filter((members) => (domain === "" || members[0].domain === domain) && members.some((m) => factMatchesSearch(m, search)));
}

export const sourceGroups = (shown: Fact[]) =>
  groupBy(shown, (f) => (f.sources.length > 0 ? f.sources[0].file : "")).map((g) => ({
    label: g.key === "" ? "Unknown source" : baseName(g.key),
    facts: g.items,
  }));

export const duplicateGroups = (shown: Fact[]) => groupBy(shown, factDuplicateKey).map((g) => g.items);

export function tabCount(facts: Fact[], tab: FactTab, domain: string, search: string): number {
  if (tab === "disputes") {
    const groups = new Set(facts.filter((f) => f.disputed && f.dispute_group !== null && passes(f, domain, search)).map((f) => f.dispute_group));
    return groups.size;
  }
  return facts.filter((f) => inTab(f, tab) && passes(f, domain, search)).length;
}

export function tabBadge(facts: Fact[], tab: FactTab, label: string, domain: string, search: string): string {
  const count = tabCount(facts, tab, domain, search);
  return search === "" ? `${label} (${count})` : `${label} (${count} of ${tabCount(facts, tab, domain, "")})`;
}

/** The exact-value names whose values (missing = null) differ between the members. */
export function differingNames(members: Fact[]): string[] {
  const names = [...new Set(members.flatMap((m) => Object.keys(m.fields)))];
  return names.filter((n) => new Set(members.map((m) => JSON.stringify(m.fields[n] ?? null))).size > 1);
}

export const sourcesLine = (fact: Fact) => fact.sources.map((s) => baseName(s.file) + (s.note ? ` (${s.note})` : "")).join(", ");

/** Runs `step` for each id in order, stopping at the first failure. */
export async function runInOrder(ids: string[], step: (id: string) => Promise<unknown>): Promise<{ done: number; error: string | null }> {
  let done = 0;
  for (const id of ids) {
    try {
      await step(id);
    } catch (err) {
      return { done, error: typeof err === "string" ? err : err instanceof Error ? err.message : String(err) };
    }
    done += 1;
  }
  return { done, error: null };
}

export function bulkMessage(verb: "Confirmed" | "Rejected", total: number, outcome: { done: number; error: string | null }): string {
  return outcome.error === null ? `${verb} ${plural(total, "fact")}.` : `Stopped at ${outcome.done} of ${total}: ${outcome.error}`;
}

function joinWithAnd(parts: string[]): string {
  return parts.length <= 1 ? parts.join("") : `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
}

/** What the move dialog explains when the domain changes. */
export function moveExplanation(fact: Fact, facts: Fact[], newDomain: string): string[] {
  const lines = [
    `The domain decides which agents can see this fact: agents granted ${fact.domain} will no longer see it, and agents granted ${newDomain} will${
      fact.status === "user_confirmed" ? " right away." : " (once it’s confirmed)."
    }`,
  ];
  const consequences: string[] = [];
  if (fact.parent_id !== null) consequences.push("it will be detached from its parent fact");
  const children = facts.filter((f) => f.parent_id === fact.id).length;
  if (children > 0) consequences.push(`its ${plural(children, "child fact")} will be detached from it`);
  if (fact.dispute_group !== null) consequences.push("it will leave its dispute");
  if (consequences.length > 0) lines.push(`Moving it across domains means ${joinWithAnd(consequences)}.`);
  return lines;
}

export function movedMessage(domain: string, kind: string, result: unknown): string {
  const r = isObject(result) ? result : {};
  const details: string[] = [];
  if (r.detached_parent === true) details.push("detached from its parent");
  if (typeof r.detached_children === "number" && r.detached_children > 0) details.push(`${r.detached_children} child fact(s) detached`);
  if (r.left_dispute === true) details.push("left its dispute");
  return `Moved to ${domain} / ${kind}${details.length > 0 ? ` (${details.join(", ")})` : ""}.`;
}

export const seedDomains = ["career", "health", "finance", "legal", "personal"] as const;

export const seedFactsRequest = (domain: string) =>
  `Use the "seed_facts" prompt from the Rodazavur Adure MCP server (domain: ${domain}) to read my primary documents and propose facts for me to review. If you can't use MCP prompts, do the same with propose_facts: only use my original (non-derived) documents, cite the source file for every fact, copy dates and numbers exactly, and don't propose anything a document doesn't say.`;
