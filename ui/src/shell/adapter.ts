// The page's side of the wire to the desktop shell; nothing else in the
// interface touches the shell.
//
// Page -> shell: window.webkit.messageHandlers.rodazavur.postMessage(text),
// text = JSON {id, cmd, args}; id is a positive integer unique per page load.
// Shell -> page: window.__rodazavur.settle(id, ok, value), exactly once per id
// (ok false: value is the rejection, a JSON string), and
// window.__rodazavur.event(name, payload) for back-end events.
// Tests replace the shell by defining window.webkit before the page loads.

type Settle = { resolve: (value: unknown) => void; reject: (reason: string) => void };
type EventHandler = (payload: unknown) => void;

interface ShellReceiver {
  settle(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { rodazavur?: { postMessage(text: string): void } } };
    __rodazavur?: ShellReceiver;
  }
}

export const SHELL_MISSING = "The desktop shell is not available.";

let nextId = 1;
const pending = new Map<number, Settle>();
const listeners = new Map<string, Set<EventHandler>>();

function rejectionText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

const receiver: ShellReceiver = {
  settle(id, ok, value) {
    const waiting = pending.get(id);
    if (!waiting) return; // a second answer, or one for another page load
    pending.delete(id);
    if (ok) waiting.resolve(value);
    else waiting.reject(rejectionText(value));
  },
  event(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return; // nobody listens: dropped, as while the wizard shows
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`Handler of "${name}" failed:`, err);
      }
    }
  },
};

if (typeof window !== "undefined") window.__rodazavur = receiver;

/** Sends one command; resolves with its JSON result or rejects with its error text unchanged. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const port = typeof window !== "undefined" ? window.webkit?.messageHandlers?.rodazavur : undefined;
  if (!port) return Promise.reject(SHELL_MISSING);
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      port.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err.message : String(err));
    }
  });
}

/** Registers a handler for a back-end event; the returned function drops it. */
export function listen(name: string, handler: EventHandler): () => void {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  handlers.add(handler);
  return () => {
    const set = listeners.get(name);
    if (!set) return;
    set.delete(handler);
    if (set.size === 0) listeners.delete(name);
  };
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface AskDialogOptions {
  title: string;
  message: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

export const dialogs = {
  open: (options: OpenDialogOptions) => invoke<string | string[] | null>("shell.dialog.open", { ...options }),
  save: (options: SaveDialogOptions) => invoke<string | null>("shell.dialog.save", { ...options }),
  ask: (options: AskDialogOptions) => invoke<boolean>("shell.dialog.ask", { ...options }),
};

export const appVersion = () => invoke<string>("shell.app.version");

export const autostart = {
  enable: () => invoke<null>("shell.autostart.enable"),
  disable: () => invoke<null>("shell.autostart.disable"),
  isEnabled: () => invoke<boolean>("shell.autostart.isEnabled"),
};
