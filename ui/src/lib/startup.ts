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
import { createStore } from "./store";
import { refreshRetirementStatus } from "./updates";
import { watcherState } from "./watcherState";

let initStarted = false;

const READY_DELAY_MS = 400;

/** Why the last try of new paths failed (shown by the wizard and the paths dialog), or null. */
export const pathsFailure = createStore<string | null>(null);

/**
 * Opens the database, starts the watcher, then the rest of the start-up.
 * Resolves with null once the vault is open, or with the failure's text
 * when the database or the files folder could not be taken (the text names
 * the path and the reason). The paths are saved only once both are taken.
 */
export async function initializeSystem(dbPath: string, watchPath: string, persist = true): Promise<string | null> {
  if (initStarted) return null;
  initStarted = true;
  try {
    appState.update({ loadingStep: "Initializing database..." });
    await api.initDatabase(databaseFilePath(dbPath));

    appState.update({ loadingStep: "Starting file watcher..." });
    try {
      await api.startFileWatcher(watchPath, persist);
      watcherState.set({ state: "watching" });
    } catch (err) {
      watcherState.set({ state: "failed", error: errorText(err) });
      throw err;
    }
    if (persist) savePaths(dbPath, watchPath);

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
    return null;
  } catch (err) {
    console.error("Initialization error:", err);
    const text = errorText(err);
    showToast(`Error initializing system: ${text}`, "error");
    appState.update({ isLoading: false });
    return text;
  }
}

/**
 * Takes new paths: they become the window's (and are saved) only once the
 * database has opened and the files folder is watched. On failure the
 * paths in use before are started again, so they keep working, and the
 * promise rejects with the failure's text.
 */
export async function configurePaths(dbPath: string, watchPath: string): Promise<void> {
  const before = appState.get();
  pathsFailure.set(null);
  appState.update({ dbPath, watchPath, isLoading: true });
  initStarted = false;
  const failure = await initializeSystem(dbPath, watchPath);
  if (failure === null) {
    appState.update({ isConfigured: true });
    return;
  }
  appState.update({ dbPath: before.dbPath, watchPath: before.watchPath });
  if (before.isConfigured && (before.dbPath !== dbPath || before.watchPath !== watchPath)) {
    appState.update({ isLoading: true });
    initStarted = false;
    await initializeSystem(before.dbPath, before.watchPath);
    appState.update({ isLoading: false });
  }
  pathsFailure.set(failure);
  throw new Error(failure);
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
      try {
        await configurePaths(config.db_path, config.watch_path);
      } catch {
        return; // said by the start-up's own toast; the wizard shows it too
      }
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
