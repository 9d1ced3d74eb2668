import { useQuery } from "@tanstack/react-query";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { PageHeader } from "../../components/PageHeader";
import { api } from "../../lib/api";
import { appState } from "../../lib/appState";
import { localDateTime } from "../../lib/dates";
import { agentEverConnected } from "../../lib/events";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { useStore } from "../../lib/store";
import { nonEmptyList, profileFilledIn, writtenItems } from "./checklist";
import { watcherState } from "../../lib/watcherState";
import { ChangePathsLink, ConnectAgentsLink, GettingStarted, type ChecklistItem } from "./GettingStarted";
import { IndexingCard } from "./IndexingCard";
import { SearchResults } from "./SearchResults";

interface TimelineEntry {
  timestamp?: string;
  type?: string;
  content?: string;
}

function RecentActivity({ entries }: { entries: TimelineEntry[] }) {
  return (
    <Card accent="blue">
      <h2 className="mb-3 text-sm font-bold text-accent-blue">Recent Activity</h2>
      {entries.length === 0 ? (
        <EmptyState icon="clock" title="No activity yet" description="Timeline entries appear once files are indexed or a connected agent logs an update." />
      ) : (
        <ul className="divide-y divide-border" aria-label="Recent activity">
          {entries.map((entry, index) => (
            <li key={index} className="py-2">
              <div className="flex items-center gap-2">
                <span className="text-xs text-accent-green">{localDateTime(entry.timestamp)}</span>
                <span className="badge border-accent-orange bg-base text-accent-orange">{entry.type}</span>
              </div>
              <p className="text-sm text-ink">{entry.content}</p>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export function DashboardPage() {
  const timeline = useQuery(queries.timeline());
  const files = useQuery(queries.files());
  const entities = useQuery(queries.entities());
  const profile = useQuery(queries.profile());
  const { mcpServerStatus } = useStore(appState);
  const { value: agentConnected } = useStore(agentEverConnected);
  const watcher = useStore(watcherState);

  const items: ChecklistItem[] = [
    {
      label: "Files folder configured",
      done: watcher.state === "watching",
      hint:
        watcher.state === "failed"
          ? `Not watching: ${watcher.error}`
          : "Waiting for the file watcher to start…",
      action: watcher.state === "failed" ? <ChangePathsLink /> : undefined,
    },
    { label: "AI tool connector running", done: mcpServerStatus === "running" },
    {
      label: "At least one document indexed, or one agent-written item",
      done: nonEmptyList(files.data) || writtenItems(entities.data).length > 0,
      hint: "Drop a document (.docx, .pdf, .txt, ...) into your files folder, or have a connected AI tool add one directly.",
      action: (
        <button type="button" className="btn-secondary" onClick={() => void api.openVaultFolder().catch(() => undefined)}>
          Open files folder
        </button>
      ),
    },
    {
      label: "An agent connected",
      done: agentConnected,
      hint: "Copy a connection config from Agents → Connect and point Claude Desktop, Cursor, or another AI tool at it.",
      action: <ConnectAgentsLink />,
    },
    {
      label: "Profile filled in",
      done: profileFilledIn(profile.data),
      hint: "A connected agent will usually ask who you are on its own — or edit profile.md yourself (it's in your files folder) in any text editor.",
      action: (
        <button
          type="button"
          className="btn-secondary"
          onClick={() => void api.openProfileFile().catch(() => showToast("Could not open profile.md.", "error"))}
        >
          Open profile.md
        </button>
      ),
    },
  ];

  const entries = Array.isArray(timeline.data) ? (timeline.data as TimelineEntry[]) : [];
  return (
    <div>
      <PageHeader title="Dashboard" subtitle="At-a-glance status of your files and connected agents." />
      <IndexingCard />
      <GettingStarted items={items} />
      <SearchResults />
      <RecentActivity entries={entries} />
    </div>
  );
}
