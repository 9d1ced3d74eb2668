import { useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Icon, type IconName } from "../../components/Icon";
import { PageHeader } from "../../components/PageHeader";
import { queries } from "../../lib/queries";
import { searchState } from "../../lib/search";
import { useStore } from "../../lib/store";
import {
  asItems,
  asRelationships,
  itemsWithoutRelationships,
  relationshipsAmong,
  tooManyToDraw,
  typeList,
  visibleItems,
  type GraphFilters,
} from "./graphData";
import { GraphCanvas } from "./GraphCanvas";
import { emptyLayout, layoutKnowledgeGraph } from "./graphLayout";
import { ItemDrawer } from "./ItemDrawer";

interface Health {
  orphan_entity_count?: number;
  possible_duplicate_cluster_count?: number;
  thin_metadata_count?: number;
}

function CentredNotice({ icon, title, text }: { icon: IconName; title: string; text: string }) {
  return (
    <div className="flex h-full items-center justify-center">
      <Card className="max-w-[32rem] text-center">
        <Icon name={icon} size="xl" className="mb-2 text-ink-faint" />
        <p className="font-semibold text-ink">{title}</p>
        <p className="text-sm text-ink-faint">{text}</p>
      </Card>
    </div>
  );
}

function Figure({ label, value, orange }: { label: string; value: number; orange?: boolean }) {
  return (
    <div>
      <div className={`text-2xl font-bold ${orange ? "text-accent-orange" : "text-accent-blue"}`}>{value}</div>
      <div className="text-xs text-ink-faint">{label}</div>
    </div>
  );
}

const chosenType = "border-accent-purple bg-[#2a2a4e] text-accent-purple";
const plainType = "border-border text-ink-faint hover:text-ink";

export function GraphPage() {
  const entitiesQuery = useQuery(queries.entities());
  const graphQuery = useQuery(queries.graph());
  const healthQuery = useQuery(queries.graphHealth());
  const { searchText } = useStore(searchState);
  const [types, setTypes] = useState<ReadonlySet<string>>(new Set());
  const [agentOnly, setAgentOnly] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);

  const items = useMemo(() => asItems(entitiesQuery.data), [entitiesQuery.data]);
  const relationships = useMemo(() => asRelationships(graphQuery.data), [graphQuery.data]);
  const filters: GraphFilters = useMemo(() => ({ types, agentOnly, search: searchText }), [types, agentOnly, searchText]);
  const allTypes = useMemo(() => typeList(items), [items]);
  const visible = useMemo(() => visibleItems(items, filters, relationships), [items, filters, relationships]);
  const visibleRels = useMemo(() => relationshipsAmong(relationships, visible), [relationships, visible]);
  const knownCount = useMemo(() => relationshipsAmong(relationships, items).length, [relationships, items]);
  const loners = useMemo(() => itemsWithoutRelationships(visible, visibleRels), [visible, visibleRels]);
  // Counted over the same items and relationships as the list below (file
  // entities are not items here), so the figure and the list agree.
  const orphanCount = useMemo(() => itemsWithoutRelationships(items, relationshipsAmong(relationships, items)).length, [items, relationships]);
  const filtered = types.size > 0 || agentOnly || searchText.trim() !== "";
  const tooMany = tooManyToDraw(visible.length, filters);
  // Typing a search that leaves the same items visible must not lay out again:
  // the layout follows what is visible, not every change of the filters.
  const visibleKey = useMemo(() => visible.map((i) => i.entity_id).join("\n"), [visible]);
  const layout = useMemo(
    () => (tooMany ? emptyLayout : layoutKnowledgeGraph(visible, visibleRels)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [tooMany, visibleKey, items, relationships],
  );
  const selected = visible.find((i) => i.entity_id === selectedId) ?? null;
  const health = healthQuery.data && typeof healthQuery.data === "object" ? (healthQuery.data as Health) : null;

  const toggleType = (type: string) =>
    setTypes((prev) => {
      const next = new Set(prev);
      if (!next.delete(type)) next.add(type);
      return next;
    });

  return (
    <div>
      <PageHeader
        title="Knowledge Graph"
        subtitle="People, topics, and other items your files and AI tools have created, and how they relate. Click a node for details."
        actions={
          <button
            type="button"
            className="btn-secondary"
            onClick={() => {
              void entitiesQuery.refetch();
              void graphQuery.refetch();
              void healthQuery.refetch();
            }}
          >
            Refresh
          </button>
        }
      />
      {health ? (
        <Card className="mb-4">
          <div className="grid grid-cols-2 gap-4 sm:grid-cols-3 lg:grid-cols-5" data-testid="graph-figures">
            <Figure label="Items" value={items.length} />
            <Figure label="Relationships" value={knownCount} />
            <Figure label="Orphans (no relationships)" value={orphanCount} orange />
            <Figure label="Possible duplicates" value={Number(health.possible_duplicate_cluster_count ?? 0)} orange />
            <Figure label="Thin metadata" value={Number(health.thin_metadata_count ?? 0)} orange />
          </div>
        </Card>
      ) : null}
      {items.length === 0 ? (
        <Card>
          <EmptyState icon="graph" title="No items yet" description="Items appear here once documents are indexed or a connected AI tool adds information." />
        </Card>
      ) : (
        <>
          <div className="mb-3 flex flex-wrap gap-2" role="group" aria-label="Graph filters">
            {allTypes.map((type) => (
              <button key={type} type="button" aria-pressed={types.has(type)} className={`badge py-1 ${types.has(type) ? chosenType : plainType}`} onClick={() => toggleType(type)}>
                {type}
              </button>
            ))}
            <button
              type="button"
              aria-pressed={agentOnly}
              className={`badge gap-1 py-1 ${agentOnly ? "border-accent-green bg-[#1b3a2f] text-accent-green" : plainType}`}
              onClick={() => setAgentOnly(!agentOnly)}
            >
              <Icon name="agents" size="xs" /> Agent-created only
            </button>
          </div>
          <div className="relative mb-4 h-[65vh] min-h-[420px]" data-testid="graph-area">
            {tooMany ? (
              <CentredNotice
                icon="search"
                title={`${visible.length} items — pick a type to render the graph`}
                text="That's too many nodes to render meaningfully at once. Select one or more type filters above to narrow it down."
              />
            ) : layout.nodes.length > 0 ? (
              <GraphCanvas layout={layout} onSelect={setSelectedId} />
            ) : (
              <CentredNotice
                icon="link"
                title="No relationships to display"
                text="These items exist but have no recorded relationships yet — see the list with no relationships below."
              />
            )}
            {!tooMany && selected ? <ItemDrawer item={selected} relationships={visibleRels} onClose={() => setSelectedId(null)} /> : null}
          </div>
          {!tooMany && loners.length > 0 ? (
            <Card>
              <h2 className="mb-2 text-sm font-bold text-accent-blue">
                {filtered ? "Items with no relationships in this view" : "Items with no relationships"} ({loners.length})
              </h2>
              <div className="flex flex-wrap gap-2" aria-label="Items with no relationships" role="group">
                {loners.map((item) => (
                  <button key={item.entity_id} type="button" className={`badge py-1 ${plainType}`} onClick={() => setSelectedId(item.entity_id)}>
                    {item.display_name}
                  </button>
                ))}
              </div>
            </Card>
          ) : null}
        </>
      )}
    </div>
  );
}
