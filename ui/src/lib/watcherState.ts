// Whether the files folder is watched, as the last start of the watcher
// answered: the checklist and Watched directories show it.
import { createStore } from "./store";

export type WatcherState = { state: "unknown" } | { state: "watching" } | { state: "failed"; error: string };

export const watcherState = createStore<WatcherState>({ state: "unknown" });
