// The window's one application state: start-up writes it, every view reads it.
import { createStore } from "./store";
import { readSavedPaths, readSavedPort } from "./savedSettings";

export interface AppState {
  dbPath: string;
  watchPath: string;
  isConfigured: boolean;
  isLoading: boolean;
  loadingStep: string;
  mcpServerStatus: "running" | "stopped";
  mcpPort: number;
}

export function initialAppState(): AppState {
  const { dbPath, watchPath, saved } = readSavedPaths();
  return {
    dbPath,
    watchPath,
    isConfigured: saved,
    isLoading: true,
    loadingStep: saved ? "Initializing..." : "Looking for your existing vault...",
    mcpServerStatus: "stopped",
    mcpPort: readSavedPort(),
  };
}

export const appState = createStore<AppState>(initialAppState());
