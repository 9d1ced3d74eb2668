// The knowledge graph page's derived collections: what the filters leave
// visible and which relationships join visible items.
import { isAgentWritten } from "../../lib/text";

export interface GraphItem {
  entity_id: string;
  entity_type: string;
  display_name: string;
  metadata?: Record<string, unknown> | null;
}

export interface Relationship {
  subject_id: string;
  predicate: string;
  object_id: string;
  confidence_score?: number;
}

export interface GraphFilters {
  types: ReadonlySet<string>;
  agentOnly: boolean;
  search: string;
}

/** Drawing more than this many items with no type chosen says nothing useful. */
export const MAX_UNFILTERED_ITEMS = 150;

export function asItems(data: unknown): GraphItem[] {
  if (!Array.isArray(data)) return [];
  return data.filter((i): i is GraphItem => typeof i === "object" && i !== null && typeof (i as GraphItem).entity_id === "string");
}

export function asRelationships(data: unknown): Relationship[] {
  if (!Array.isArray(data)) return [];
  return data.filter(
    (r): r is Relationship =>
      typeof r === "object" && r !== null && typeof (r as Relationship).subject_id === "string" && typeof (r as Relationship).object_id === "string",
  );
}

/** Distinct types in code-unit order. */
export const typeList = (items: GraphItem[]) => [...new Set(items.map((i) => i.entity_type))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

const searchableText = (item: GraphItem) =>
  `${item.entity_id} ${item.entity_type} ${item.display_name} ${item.metadata ? JSON.stringify(item.metadata) : ""}`.toLowerCase();

/**
 * The items the filters leave. A search keeps what it matches and, with
 * them, their neighbours through `relationships`, so a found item is shown
 * with its relationships; neighbours still pass the type and agent filters.
 */
export function visibleItems(items: GraphItem[], filters: GraphFilters, relationships: Relationship[] = []): GraphItem[] {
  const needle = filters.search.toLowerCase();
  const kept = items.filter(
    (item) => (!filters.agentOnly || isAgentWritten(item)) && (filters.types.size === 0 || filters.types.has(item.entity_type)),
  );
  if (needle === "") return kept;
  const matched = new Set(kept.filter((item) => searchableText(item).includes(needle)).map((item) => item.entity_id));
  const shown = new Set(matched);
  for (const r of relationships) {
    if (matched.has(r.subject_id)) shown.add(r.object_id);
    if (matched.has(r.object_id)) shown.add(r.subject_id);
  }
  return kept.filter((item) => shown.has(item.entity_id));
}

/** The relationships whose two ends are both among the given items. */
export function relationshipsAmong(relationships: Relationship[], items: GraphItem[]): Relationship[] {
  const ids = new Set(items.map((i) => i.entity_id));
  return relationships.filter((r) => ids.has(r.subject_id) && ids.has(r.object_id));
}

export function itemsWithoutRelationships(items: GraphItem[], relationships: Relationship[]): GraphItem[] {
  const linked = new Set<string>();
  for (const r of relationships) {
    linked.add(r.subject_id);
    linked.add(r.object_id);
  }
  return items.filter((i) => !linked.has(i.entity_id));
}

export const tooManyToDraw = (visibleCount: number, filters: GraphFilters) => visibleCount > MAX_UNFILTERED_ITEMS && filters.types.size === 0;
