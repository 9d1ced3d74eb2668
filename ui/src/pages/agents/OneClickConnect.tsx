import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { Card } from "../../components/Card";
import { useAction } from "../../lib/actions";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";

interface DetectedAgent {
  id: string;
  display_name: string;
  detected: boolean;
  already_connected: boolean;
  config_path: string;
  restartable_without_quitting: boolean;
}

function AgentRow({ agent, streamableHttp, sse }: { agent: DetectedAgent; streamableHttp: string; sse: string }) {
  const connect = useAction("connectAgent");
  const reopen = useAction("reopenAgent");
  const [written, setWritten] = useState(false);
  const name = agent.display_name;
  const onConnect = () =>
    connect.mutate([agent.id, streamableHttp, sse], {
      onSuccess: (path) => {
        showToast(`Wrote ${name} config at ${path}.`, "success");
        setWritten(true);
      },
      onError: (err) => showToast(`Failed to connect ${name}: ${errorText(err)}`, "error"),
    });
  const restartable = agent.restartable_without_quitting;
  const onReopen = () =>
    reopen.mutate([agent.id], {
      onSuccess: () => showToast(restartable ? `${name} restarted.` : `Reopening ${name}…`, "success"),
      onError: (err) => showToast(errorText(err), "error"),
    });
  return (
    <div className="border-t border-border py-3 first:border-t-0" data-testid="agent-row">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <div className="min-w-0 text-sm">
          <div className="font-semibold">{name}</div>
          {!agent.detected ? <div className="text-ink-faint">Not detected on this PC</div> : null}
          {agent.detected && agent.already_connected ? (
            <div className="break-all text-accent-green">Connected — {agent.config_path}</div>
          ) : null}
        </div>
        {agent.detected ? (
          <button type="button" className="btn-primary" disabled={connect.isPending} onClick={onConnect}>
            {connect.isPending ? "Connecting…" : agent.already_connected ? "Reconnect (update config)" : "Connect"}
          </button>
        ) : null}
      </div>
      {written ? (
        <div className="mt-2 flex flex-wrap items-center gap-3 rounded-md border border-accent-blue/50 p-2 text-sm">
          <span className="flex-1">
            {restartable
              ? `Config written. ${name} runs as a background service — restart it to pick up the change:`
              : `Config written. Now fully quit ${name} (tray/dock icon → Quit — closing the window isn't enough), then:`}
          </span>
          <button type="button" className="btn-secondary" disabled={reopen.isPending} onClick={onReopen}>
            {reopen.isPending ? "Working…" : `${restartable ? "Restart" : "Reopen"} ${name}`}
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function OneClickConnect({ streamableHttp, sse }: { streamableHttp: string; sse: string }) {
  const agents = useQuery(queries.detectedAgents());
  const list = Array.isArray(agents.data) ? (agents.data as DetectedAgent[]) : [];
  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">One-click agent connect</h2>
      <p className="mb-3 text-sm text-ink-faint">
        Writes the Rodazavur Adure entry directly into the client's own config file — no hand-editing JSON, no hunting for the right path. Uses
        the connection address selected above. ChatGPT desktop's entry goes into the Codex config file it shares with the Codex CLI, and
        it only reads that file at startup, so it needs a restart.
      </p>
      {agents.isError ? (
        <p className="text-sm text-accent-red">Could not check installed agents: {errorText(agents.error)}</p>
      ) : agents.isPending ? (
        <p className="text-sm text-ink-faint">Checking for installed agents…</p>
      ) : (
        list.map((a) => <AgentRow key={a.id} agent={a} streamableHttp={streamableHttp} sse={sse} />)
      )}
    </Card>
  );
}
