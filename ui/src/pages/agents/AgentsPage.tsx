import { useEffect, useState } from "react";
import { useSearchParams } from "react-router";
import { PageHeader } from "../../components/PageHeader";
import { dialogs } from "../../shell/adapter";
import { errorText } from "../../lib/api";
import { startConnector, stopConnector } from "../../lib/connector";
import { showToast } from "../../lib/notifications";
import { agentTabs, tabFromQuery, type AgentTab } from "./connect";
import { ConnectTab } from "./ConnectTab";
import { useOneAtATime } from "../../components/useOneAtATime";
import { AccessTab } from "./AccessTab";
import { ActivityTab } from "./ActivityTab";
import { ChatTab } from "./ChatTab";

async function startHandler() {
  try {
    await startConnector();
    showToast("AI tool connector started.", "success");
  } catch (err) {
    showToast(`Failed to start the AI tool connector: ${errorText(err)}`, "error");
  }
}

async function stopHandler() {
  const yes = await dialogs.ask({
    title: "Turn off the AI tool connector?",
    message:
      "Connected AI tools lose access to your files right away, and it stays off when the app restarts until you turn it back on.",
    kind: "warning",
    okLabel: "Yes",
    cancelLabel: "No",
  });
  if (!yes) return;
  try {
    await stopConnector();
    showToast("AI tool connector turned off.", "success");
  } catch (err) {
    showToast(`Could not turn off the connector: ${errorText(err)}`, "error");
  }
}

export function TabBar<T extends string>({ tabs, current, onSelect }: { tabs: readonly T[]; current: T; onSelect: (tab: T) => void }) {
  return (
    <div className="mb-6 flex gap-1 border-b border-border" role="tablist">
      {tabs.map((tab) => (
        <button
          key={tab}
          type="button"
          role="tab"
          aria-selected={tab === current}
          className={`rounded-t-md px-4 py-2 text-sm ${tab === current ? "bg-accent-blue font-bold text-[color:var(--color-base)]" : "text-ink-faint hover:bg-surface-alt"}`}
          onClick={() => onSelect(tab)}
        >
          {tab}
        </button>
      ))}
    </div>
  );
}

export function AgentsPage() {
  const [params] = useSearchParams();
  const [tab, setTab] = useState<AgentTab>(() => tabFromQuery(params.get("tab")) ?? "Connect");
  const stopping = useOneAtATime();
  const routeTab = params.get("tab");
  const routeN = params.get("n");
  useEffect(() => {
    const chosen = tabFromQuery(routeTab);
    if (chosen) setTab(chosen);
  }, [routeTab, routeN]);

  return (
    <div>
      <PageHeader title="Agents" subtitle="Connect AI tools, manage what they can access, and watch what they're doing." />
      <TabBar tabs={agentTabs} current={tab} onSelect={setTab} />
      {tab === "Connect" ? <ConnectTab onStart={() => void startHandler()} onStop={() => stopping.run(stopHandler)} stopping={stopping.running} /> : null}
      {tab === "Access" ? <AccessTab /> : null}
      {tab === "Activity" ? <ActivityTab /> : null}
      {tab === "Chat" ? <ChatTab /> : null}
    </div>
  );
}
