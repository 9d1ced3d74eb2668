import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Icon } from "../../components/Icon";
import { appState } from "../../lib/appState";
import { timeOfDay } from "./activity";
import { agentLog, clearAgentLog } from "../../lib/events";
import { queries } from "../../lib/queries";
import { useStore } from "../../lib/store";
import { filterAgentLog, toolSignature, type ToolInfo } from "./activity";

const argumentsText = (value: unknown) => (typeof value === "string" ? value : JSON.stringify(value ?? null, null, 2));

export function ActivityTab() {
  const log = useStore(agentLog);
  const { mcpServerStatus } = useStore(appState);
  const running = mcpServerStatus === "running";
  const toolsQuery = useQuery(queries.mcpTools(running));
  const [filter, setFilter] = useState("");
  const [open, setOpen] = useState<number | null>(null);
  const shown = filterAgentLog(log, filter);
  const tools = running && Array.isArray(toolsQuery.data) ? (toolsQuery.data as ToolInfo[]) : [];

  return (
    <div className="flex flex-col gap-6">
      <Card>
        <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
          <h2 className="font-semibold text-accent-blue">Connected Agent Activity Log</h2>
          <div className="flex items-center gap-2">
            <input className="text-field" placeholder="Filter by tool or agent..." value={filter} onChange={(e) => setFilter(e.target.value)} />
            <button type="button" className="btn-secondary" onClick={clearAgentLog}>
              Clear
            </button>
          </div>
        </div>
        {shown.length === 0 ? (
          <EmptyState icon="agents" title="Waiting for agent activity" description="Once a connected agent calls a tool, requests and responses will show up here." />
        ) : (
          <ul className="max-h-[28rem] overflow-y-auto rounded-md bg-base p-3 font-mono text-xs" aria-label="Agent activity">
            {shown.map((entry, index) => (
              <li key={index} className="border-b border-border py-1 last:border-b-0">
                <div className="flex flex-wrap items-center gap-2">
                  <span className="text-ink-faint">[{timeOfDay(entry.timestamp)}]</span>
                  <span className="text-accent-blue">IP: {entry.ip_address ?? ""}</span>
                  <b className="text-accent-purple">{entry.agent ?? ""}</b>
                  <b className="text-accent-blue">{entry.tool ?? ""}</b>
                  <button type="button" className="rounded px-1 text-[10px] text-accent-orange" onClick={() => setOpen(open === index ? null : index)}>
                    {open === index ? "hide args" : "show args"}
                  </button>
                </div>
                {open === index ? <pre className="my-1 whitespace-pre-wrap break-all rounded bg-surface p-2">{argumentsText(entry.arguments)}</pre> : null}
                <div className="flex flex-wrap items-center gap-1 pl-4 italic text-ink-faint">
                  <span>{entry.message ?? ""}</span>
                  <Icon name="arrowRight" size="xs" />
                  <span className="text-accent-green">{entry.response ?? ""}</span>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <Card>
        {running ? (
          <>
            <div className="mb-3 flex items-center justify-between">
              <h2 className="font-semibold text-accent-blue">Available Tools ({tools.length})</h2>
              <button type="button" className="btn-secondary" onClick={() => void toolsQuery.refetch()}>
                Refresh
              </button>
            </div>
            <ul className="space-y-1 text-sm" aria-label="Available tools">
              {tools.map((t) => (
                <li key={t.name}>
                  <code className="font-mono text-accent-orange">{toolSignature(t)}</code>
                  <span className="text-ink-faint"> — {t.description ?? ""}</span>
                </li>
              ))}
            </ul>
          </>
        ) : (
          <EmptyState icon="plug" title="Connector not running" description="Start it from the Connect tab to see available tools." />
        )}
      </Card>
    </div>
  );
}
