// Start-up: at load the window either starts from the saved paths, reopens
// the vault the back end remembers, or shows the setup wizard; the
// initialisation then opens the database, starts the watcher, brings the
// connector up (or serves its off notice), recurrence maintenance and sync.
//
// Invariants: initializeSystem runs its steps once until configurePaths or
// applyDebugSeedConfig clears the guard; with persist false nothing is
// written to local storage and the back end is asked to remember nothing.
import { api, errorText } from "./api";
import { appState } from "./appState";
import { connectorTurnedOff, ensureConnectorRunning } from "./connector";
import { pushNotification, showToast } from "./notifications";
import { databaseFilePath, readSavedPaths, savePaths, savePort } from "./savedSettings";
import { refreshRetirementStatus } from "./updates";

let initStarted = false;

const READY_DELAY_MS = 400;

export async function initializeSystem(dbPath: string, watchPath: string, persist = true): Promise<void> {
  if (initStarted) return;
  initStarted = true;
  try {
    appState.update({ loadingStep: "Initializing database..." });
    await api.initDatabase(databaseFilePath(dbPath));

    appState.update({ loadingStep: "Starting file watcher..." });
    await api.startFileWatcher(watchPath, persist);

    try {
      const active = await api.getActiveWatchPath();
      if (active && active !== watchPath) {
        appState.update({ watchPath: active });
        if (persist) savePaths(dbPath, active);
      }
    } catch (err) {
      console.warn("Could not read the active files folder:", err);
    }

    appState.update({ loadingStep: "Starting AI tool connector..." });
    const port = appState.get().mcpPort;
    const keepOff = (persist && (await connectorTurnedOff())) || Boolean((await refreshRetirementStatus())?.retired);
    if (keepOff) {
      appState.update({ mcpServerStatus: "stopped" });
      await api.setMcpPort(port, persist).catch(() => undefined);
      await api.serveConnectorOffNotice().catch(() => undefined);
    } else {
      try {
        await ensureConnectorRunning(port, persist);
        appState.update({ mcpServerStatus: "running" });
      } catch (err) {
        console.error("Failed to start MCP server automatically:", err);
        showToast(`System ready, but the AI tool connector failed to auto-start: ${errorText(err)}.`, "error");
      }
    }

    try {
      await api.startRecurrenceMaintenance();
    } catch (err) {
      console.error("Failed to start recurrence maintenance:", err);
    }
    try {
      await api.resumeDeviceSyncIfEnabled();
    } catch (err) {
      console.error("Failed to resume device sync:", err);
    }

    setTimeout(() => appState.update({ isLoading: false }), READY_DELAY_MS);
  } catch (err) {
    console.error("Initialization error:", err);
    showToast("Error initializing system — check the console for details.", "error");
    appState.update({ isLoading: false });
  }
}

export async function configurePaths(dbPath: string, watchPath: string): Promise<void> {
  savePaths(dbPath, watchPath);
  appState.update({ dbPath, watchPath, isConfigured: true, isLoading: true });
  initStarted = false;
  await initializeSystem(dbPath, watchPath);
}

export async function applyDebugSeedConfig(dbPath: string, watchPath: string, mcpPort?: number | null): Promise<void> {
  if (mcpPort !== undefined && mcpPort !== null) appState.update({ mcpPort });
  appState.update({ dbPath, watchPath, isConfigured: true, isLoading: true });
  initStarted = false;
  await initializeSystem(dbPath, watchPath, false);
}

export async function reopenExistingVault(): Promise<void> {
  try {
    const config = await api.getLastKnownConfig();
    if (config && config.db_exists === true) {
      if (typeof config.mcp_port === "number") {
        savePort(config.mcp_port);
        appState.update({ mcpPort: config.mcp_port });
      }
      await configurePaths(config.db_path, config.watch_path);
      const text = `Reopened your existing vault (${config.db_path}).`;
      showToast(text, "info", 8000);
      pushNotification({ group: "system", title: text });
      return;
    }
  } catch (err) {
    console.error("Could not check for an existing vault; showing first-run setup:", errorText(err));
  }
  appState.update({ isLoading: false });
}

export async function startFromSavedPaths(): Promise<void> {
  const { dbPath, watchPath, saved } = readSavedPaths();
  if (saved) await initializeSystem(dbPath, watchPath, true);
  else await reopenExistingVault();
}

/** The load-time choice, run once as soon as the script runs. */
export async function startOnLoad(): Promise<void> {
  let seed: Awaited<ReturnType<typeof api.getDebugSeedConfig>> = null;
  try {
    seed = await api.getDebugSeedConfig();
  } catch {
    seed = null;
  }
  if (seed) await applyDebugSeedConfig(seed.db_path, seed.watch_path, seed.mcp_port);
  else await startFromSavedPaths();
}
