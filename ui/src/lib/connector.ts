// Starting, stopping and moving the AI tool connector from the window.
import { api } from "./api";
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

export async function startConnector(): Promise<void> {
  const port = appState.get().mcpPort;
  await ensureConnectorRunning(port, true);
  if (!(await waitForConnector(port))) throw new Error("The connector did not start answering.");
  appState.update({ mcpServerStatus: "running" });
}

export async function stopConnector(): Promise<void> {
  await api.stopMcpServer(true);
  appState.update({ mcpServerStatus: "stopped" });
}

export async function changeConnectorPort(port: number): Promise<boolean> {
  savePort(port);
  appState.update({ mcpPort: port });
  await api.setMcpPort(port, true);
  if (appState.get().mcpServerStatus !== "running") return false;
  await api.restartMcpServer();
  await waitForConnector(port);
  return true;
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
