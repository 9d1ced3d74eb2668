import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearNotifications, markNotificationsRead, notifications, pushNotification, unreadNotificationCount } from "../../src/lib/notifications";

describe("notification list", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-01T10:00:00Z"));
    clearNotifications();
  });
  afterEach(() => vi.useRealTimers());

  it("merges repeated agent notifications within a minute of the newest and marks them unread again", () => {
    for (let i = 1; i <= 4; i++) {
      pushNotification({ group: "agent", title: "Agent wrote", detail: `#${i}` });
      markNotificationsRead();
      vi.advanceTimersByTime(50_000);
    }
    pushNotification({ group: "agent", title: "Agent wrote", detail: "#5" });
    const [entry] = notifications.get();
    expect(notifications.get()).toHaveLength(1);
    expect(entry).toMatchObject({ count: 5, detail: "#5", read: false });

    vi.advanceTimersByTime(61_000);
    pushNotification({ group: "agent", title: "Agent wrote" });
    expect(notifications.get()).toHaveLength(2);
  });

  it("never merges other groups and keeps at most 200, dropping the oldest", () => {
    pushNotification({ group: "ingestion", title: "Failed to index a.md" });
    pushNotification({ group: "ingestion", title: "Failed to index a.md" });
    pushNotification({ group: "system", title: "s" });
    pushNotification({ group: "system", title: "s" });
    expect(notifications.get()).toHaveLength(4);
    clearNotifications();
    for (let i = 1; i <= 201; i++) pushNotification({ group: "system", title: `n${i}` });
    const list = notifications.get();
    expect(list).toHaveLength(200);
    expect(list[0].title).toBe("n201");
    expect(list.at(-1)?.title).toBe("n2");
    expect(new Set(list.map((n) => n.id)).size).toBe(200);
    expect(unreadNotificationCount()).toBe(200);
    markNotificationsRead();
    expect(unreadNotificationCount()).toBe(0);
  });
});
