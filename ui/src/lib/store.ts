// A small reactive value: components read it with useStore, code anywhere
// reads and writes it directly. The interface runs on one thread, so plain
// get/set is enough.
import { useSyncExternalStore } from "react";

export interface Store<T> {
  get(): T;
  set(next: T | ((prev: T) => T)): void;
  update(patch: Partial<T>): void;
  subscribe(listener: () => void): () => void;
}

/**
 * With `notifyEveryMs`, readers see every change at once but views hear of
 * changes at most once per that time: a store fed by a flood of events
 * redraws its views a few times a second, not once per event.
 */
export function createStore<T>(initial: T, options: { notifyEveryMs?: number } = {}): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const notify = () => {
    timer = null;
    for (const listener of [...listeners]) listener();
  };
  const store: Store<T> = {
    get: () => value,
    set(next) {
      const resolved = typeof next === "function" ? (next as (prev: T) => T)(value) : next;
      if (Object.is(resolved, value)) return;
      value = resolved;
      if (!options.notifyEveryMs) notify();
      else timer ??= setTimeout(notify, options.notifyEveryMs);
    },
    update(patch) {
      store.set((prev) => ({ ...prev, ...patch }));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return store;
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
