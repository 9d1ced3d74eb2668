// The bell's notification list and the toasts on screen. Both live only as
// long as the window and share one id counter.
import { createStore } from "./store";

export type NotificationGroup = "agent" | "ingestion" | "system" | (string & {});

export interface AppNotification {
  id: string;
  group: NotificationGroup;
  title: string;
  detail?: string;
  timestamp: string;
  read: boolean;
  count: number;
}

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  message: string;
  kind: "success" | "error" | "info";
  action?: ToastAction;
}

export const MAX_NOTIFICATIONS = 200;
const AGENT_MERGE_WINDOW_MS = 60_000;

let counter = 0;
export function nextNotificationId(): string {
  counter += 1;
  return `notif-${Date.now()}-${counter}`;
}

export const notifications = createStore<AppNotification[]>([]);
export const toasts = createStore<Toast[]>([]);

export function pushNotification(entry: {
  group: NotificationGroup;
  title: string;
  detail?: string | null;
  timestamp?: string | null;
}): void {
  const timestamp = entry.timestamp || new Date().toISOString();
  const detail = entry.detail ?? undefined;
  const list = notifications.get();
  const newest = list[0];
  if (
    entry.group === "agent" &&
    newest &&
    newest.group === "agent" &&
    newest.title === entry.title &&
    Date.now() - Date.parse(newest.timestamp) < AGENT_MERGE_WINDOW_MS
  ) {
    notifications.set([{ ...newest, timestamp, detail, read: false, count: newest.count + 1 }, ...list.slice(1)]);
    return;
  }
  const added: AppNotification = { id: nextNotificationId(), group: entry.group, title: entry.title, detail, timestamp, read: false, count: 1 };
  notifications.set([added, ...list].slice(0, MAX_NOTIFICATIONS));
}

export const dismissNotification = (id: string) => notifications.set((list) => list.filter((n) => n.id !== id));
export const clearNotifications = () => notifications.set([]);
export const markNotificationsRead = () => {
  if (notifications.get().some((n) => !n.read)) notifications.set((list) => list.map((n) => (n.read ? n : { ...n, read: true })));
};
export const unreadNotificationCount = (list: AppNotification[] = notifications.get()) => list.filter((n) => !n.read).length;

export function dismissToast(id: string): void {
  toasts.set((list) => list.filter((t) => t.id !== id));
}

export function showToast(message: string, kind: Toast["kind"] = "info", durationMs = 4000, action?: ToastAction): void {
  const id = nextNotificationId();
  toasts.set((list) => [...list, { id, message, kind, action }]);
  setTimeout(() => dismissToast(id), durationMs);
}
