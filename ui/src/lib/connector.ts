// Starting, stopping and moving the AI tool connector from the window.
import { api, errorText } from "./api";
import { appState } from "./appState";
import { savePort } from "./savedSettings";

const WAIT_ROUNDS = 15;
const WAIT_PAUSE_MS = 200;

/**
 * True when a connector of ours answers /health on the port. The back end
 * asks: a fetch from the page is held to the content policy it was loaded
 * with, and the web view may refuse plain HTTP from the app's origin.
 */
export async function probeConnectorHealth(port: number): Promise<boolean> {
  try {
    return (await api.probeMcpHealth(port)) === true;
  } catch {
    return false;
  }
}

export async function ensureConnectorRunning(port: number, persist = true): Promise<void> {
  if (await probeConnectorHealth(port)) return;
  await api.setMcpPort(port, persist);
  await api.startMcpServer(persist);
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitForConnector(port: number): Promise<boolean> {
  for (let round = 1; round <= WAIT_ROUNDS; round++) {
    if (await probeConnectorHealth(port)) return true;
    await pause(WAIT_PAUSE_MS);
  }
  return false;
}

/** Starts the connector; a failure carries the back end's reason ("port 45999 is in use"). */
export async function startConnector(): Promise<void> {
  const port = appState.get().mcpPort;
  try {
    await ensureConnectorRunning(port, true);
  } catch (err) {
    appState.update({ mcpServerStatus: "stopped" });
    throw err;
  }
  if (!(await waitForConnector(port))) throw new Error("The connector did not start answering.");
  appState.update({ mcpServerStatus: "running" });
}

export async function stopConnector(): Promise<void> {
  await api.stopMcpServer(true);
  appState.update({ mcpServerStatus: "stopped" });
}

export type PortChange =
  | { kind: "saved" }
  | { kind: "moved" }
  /** The connector could not listen on the new port; the old port is kept, its connector running again or not. */
  | { kind: "refused"; reason: string; kept: number; running: boolean };

/**
 * Moves the connector to `port`. The port is kept only once a connector
 * listens on it: a port another program holds leaves the old port, and its
 * connector, as they were.
 */
export async function changeConnectorPort(port: number): Promise<PortChange> {
  const before = appState.get().mcpPort;
  const keep = (kept: number) => {
    savePort(kept);
    appState.update({ mcpPort: kept });
  };
  await api.setMcpPort(port, true);
  if (appState.get().mcpServerStatus !== "running") {
    keep(port);
    return { kind: "saved" };
  }
  try {
    await api.restartMcpServer();
  } catch (err) {
    const reason = errorText(err);
    await api.setMcpPort(before, true);
    keep(before);
    let running = false;
    try {
      await api.restartMcpServer();
      running = await waitForConnector(before);
    } catch {
      running = false;
    }
    appState.update({ mcpServerStatus: running ? "running" : "stopped" });
    return { kind: "refused", reason, kept: before, running };
  }
  keep(port);
  const answering = await waitForConnector(port);
  appState.update({ mcpServerStatus: answering ? "running" : "stopped" });
  return { kind: "moved" };
}

export async function connectorTurnedOff(): Promise<boolean> {
  try {
    const config = await api.getLastKnownConfig();
    return config?.mcp_enabled === false;
  } catch {
    return false;
  }
}

export function markConnectorStopped(): void {
  appState.update({ mcpServerStatus: "stopped" });
}
