import { useState } from "react";
import { Link } from "react-router";
import { HeaderPopover } from "../components/HeaderPopover";
import { Icon } from "../components/Icon";
import { useOneAtATime } from "../components/useOneAtATime";
import { dialogs } from "../shell/adapter";
import { errorText } from "../lib/api";
import { appState } from "../lib/appState";
import { startConnector, stopConnector } from "../lib/connector";
import { showToast } from "../lib/notifications";
import { useStore } from "../lib/store";

export function ConnectorMenu() {
  const { mcpServerStatus, mcpPort } = useStore(appState);
  const [busy, setBusy] = useState(false);
  const asking = useOneAtATime();
  const running = mcpServerStatus === "running";

  const start = async () => {
    setBusy(true);
    try {
      await startConnector();
      showToast("AI tool connector started.", "success");
    } catch (err) {
      showToast(`Failed to start the AI tool connector: ${errorText(err)}`, "error");
    } finally {
      setBusy(false);
    }
  };

  const turnOff = async () => {
    try {
      const yes = await dialogs.ask({
        title: "Turn off the AI tool connector?",
        message: "Connected AI tools lose access to your files right away, and it stays off when the app restarts until you turn it back on.",
        kind: "warning",
        okLabel: "Yes",
        cancelLabel: "No",
      });
      if (!yes) return;
      setBusy(true);
      await stopConnector();
      showToast("AI tool connector turned off.", "success");
    } catch (err) {
      showToast(`Could not turn off the connector: ${errorText(err)}`, "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <HeaderPopover
      label="AI tool connector"
      tooltip={`AI tool connector: ${running ? "running" : "stopped"}`}
      stateClass={running ? "text-accent-green" : "text-accent-red"}
      icon={<Icon name="plug" size="lg" />}
    >
      {(close) => (
        <>
          <h3 className="mb-2 text-sm font-semibold text-ink">AI tool connector</h3>
          <div className="flex items-center gap-2">
            <span className={`inline-block h-2.5 w-2.5 rounded-full ${running ? "bg-accent-green" : "bg-accent-red"}`} />
            <span className="font-semibold text-ink">{running ? "Running" : "Stopped"}</span>
            <span className="text-xs text-ink-faint">port {mcpPort}</span>
          </div>
          <p className="mb-3 mt-1 text-sm text-ink-muted">
            {running ? "Connected AI tools can search and add to your files." : "AI tools cannot reach your files until the connector is running."}
          </p>
          {running ? (
            <button type="button" className="btn-secondary" disabled={busy || asking.running} onClick={() => asking.run(turnOff)}>
              {busy ? "Turning off…" : "Turn off connector"}
            </button>
          ) : (
            <button type="button" className="btn-primary" disabled={busy} onClick={() => void start()}>
              {busy ? "Starting…" : "Start connector"}
            </button>
          )}
          <Link to="/agents" onClick={close} className="mt-3 flex items-center gap-1 text-sm text-accent-blue hover:underline">
            Manage agents &amp; access <Icon name="arrowRight" size="sm" />
          </Link>
        </>
      )}
    </HeaderPopover>
  );
}
