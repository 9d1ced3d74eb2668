// Starting, stopping and moving the AI tool connector from the window.
import { api } from "./api";
import { appState } from "./appState";
import { savePort } from "./savedSettings";

const HEALTH_TIMEOUT_MS = 2000;
const WAIT_ROUNDS = 15;
const WAIT_PAUSE_MS = 200;

/** True when something that is our connector answers /health on the port. */
export async function probeConnectorHealth(port: number): Promise<boolean> {
  try {
    const response = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(HEALTH_TIMEOUT_MS) });
    if (!response.ok) return false;
    const body = (await response.json()) as { status?: unknown; service?: unknown } | null;
    if (!body || typeof body !== "object") return false;
    return body.status === "healthy" || (typeof body.service === "string" && body.service.includes("Vellumark"));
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
