import { HeaderPopover } from "../components/HeaderPopover";
import { Icon, type IconName } from "../components/Icon";
import { clearNotifications, dismissNotification, markNotificationsRead, notifications, unreadNotificationCount } from "../lib/notifications";
import { useStore } from "../lib/store";
import { plural } from "../lib/text";

const groups: Record<string, { icon: IconName; label: string }> = {
  agent: { icon: "agents", label: "Agent" },
  ingestion: { icon: "files", label: "Files" },
  system: { icon: "settings", label: "System" },
};

export function NotificationBell() {
  const list = useStore(notifications);
  const unread = unreadNotificationCount(list);
  const label = unread > 0 ? `${plural(unread, "unread notification")}` : "Notifications";
  return (
    <HeaderPopover
      label={label}
      tooltip={label}
      stateClass={unread > 0 ? "text-accent-orange" : "text-ink-muted"}
      onOpen={markNotificationsRead}
      icon={
        <>
          <Icon name="bell" size="lg" />
          {unread > 0 ? (
            <span
              data-testid="unread-badge"
              className="absolute -right-0.5 -top-0.5 min-w-4 rounded-full bg-accent-red px-1 text-[10px] font-bold leading-4 text-white"
            >
              {unread}
            </span>
          ) : null}
        </>
      }
    >
      <div className="mb-2 flex items-center justify-between">
        <h3 className="text-sm font-semibold text-ink">Notifications</h3>
        <button type="button" className="btn-secondary" onClick={clearNotifications}>
          Clear all
        </button>
      </div>
      {list.length === 0 ? (
        <p className="text-sm text-ink-faint">Nothing yet.</p>
      ) : (
        <ul className="max-h-[24rem] overflow-y-auto">
          {list.map((entry) => {
            const group = groups[entry.group];
            return (
              <li key={entry.id} className="flex gap-2 border-b border-border py-2 last:border-0">
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-1 text-xs text-ink-faint">
                    {group ? <Icon name={group.icon} size="xs" /> : null}
                    <span>{group ? group.label : entry.group}</span>
                    <span>· {new Date(entry.timestamp).toLocaleTimeString()}</span>
                  </div>
                  <div className="break-words text-sm text-ink">
                    {entry.title}
                    {entry.count > 1 ? ` ×${entry.count}` : ""}
                  </div>
                  {entry.detail ? <div className="break-words text-xs text-ink-muted">{entry.detail}</div> : null}
                </div>
                <button type="button" aria-label="Dismiss" className="self-start text-ink-muted hover:text-ink" onClick={() => dismissNotification(entry.id)}>
                  ×
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </HeaderPopover>
  );
}
