import { useQuery } from "@tanstack/react-query";
import { NavLink, useLocation } from "react-router";
import { AppLogo } from "../components/AppLogo";
import { Icon, type IconName } from "../components/Icon";
import { appState } from "../lib/appState";
import { queries } from "../lib/queries";
import { asIndexedFiles, splitTaskMirrors } from "../pages/files/fileList";
import { sidebarState, toggleSidebar } from "../lib/sidebar";
import { useStore } from "../lib/store";
import { appVersion, openUpdateDownload, updateInfo } from "../lib/updates";

const navItems: Array<{ label: string; path: string; icon: IconName }> = [
  { label: "Dashboard", path: "/dashboard", icon: "dashboard" },
  { label: "Files", path: "/files", icon: "files" },
  { label: "Tasks", path: "/tasks", icon: "tasks" },
  { label: "Facts", path: "/facts", icon: "facts" },
  { label: "Applications", path: "/jobs", icon: "applications" },
  { label: "Knowledge Graph", path: "/graph", icon: "graph" },
  { label: "Agents", path: "/agents", icon: "agents" },
  { label: "Settings", path: "/settings", icon: "settings" },
];

const countOf = (list: unknown) => (Array.isArray(list) ? list.length : 0);

function useBadges(): Record<string, { count: number | null; review?: number }> {
  const files = useQuery(queries.files());
  const { watchPath } = useStore(appState);
  const tasks = useQuery(queries.tasks("Active", 1, 0));
  const facts = useQuery(queries.facts());
  const postings = useQuery(queries.postings());
  const entities = useQuery(queries.entities());
  const requests = useQuery(queries.accessRequests());
  const factList = Array.isArray(facts.data) ? facts.data : [];
  const positive = (n: number) => (n > 0 ? n : null);
  return {
    "/files": { count: splitTaskMirrors(asIndexedFiles(files.data), watchPath).documents.length },
    "/tasks": { count: positive(tasks.data?.total ?? 0) },
    "/facts": {
      count: positive(factList.filter((f) => f.status !== "rejected").length),
      review: factList.filter((f) => f.status === "inferred").length,
    },
    "/jobs": { count: positive(countOf(postings.data)) },
    "/graph": { count: countOf(entities.data) },
    "/agents": { count: positive(countOf(requests.data)) },
  };
}

export function Sidebar() {
  const { sidebarCollapsed: collapsed } = useStore(sidebarState);
  const version = useStore(appVersion);
  const update = useStore(updateInfo);
  const { pathname } = useLocation();
  const badges = useBadges();
  const updateAvailable = update?.available === true;
  return (
    <aside
      className={`flex h-full shrink-0 flex-col border-r border-border bg-surface-alt transition-[width] duration-150 ${collapsed ? "w-16" : "w-64"}`}
      aria-label="Sidebar"
    >
      <div className="flex items-center gap-2 px-3 py-4">
        {collapsed ? (
          <button type="button" aria-label="Expand sidebar" onClick={toggleSidebar} className="mx-auto">
            <AppLogo size={28} />
          </button>
        ) : (
          <>
            <AppLogo size={28} />
            <div className="min-w-0 flex-1">
              <div className="text-lg font-bold leading-tight text-accent-blue">Rodazavur Adure</div>
              <div className="text-xs text-ink-faint">Memory Engine</div>
            </div>
            <button type="button" aria-label="Collapse sidebar" onClick={toggleSidebar} className="px-1 text-sm text-ink-muted hover:text-ink">
              «
            </button>
          </>
        )}
      </div>
      <nav className="flex flex-1 flex-col gap-1 overflow-y-auto px-2">
        {navItems.map((item) => {
          const active = pathname === item.path;
          const badge = badges[item.path];
          return (
            <NavLink
              key={item.path}
              to={item.path}
              title={collapsed ? item.label : undefined}
              aria-label={collapsed ? item.label : undefined}
              aria-current={active ? "page" : undefined}
              className={`flex items-center gap-3 rounded-md border px-3 py-2 text-sm ${
                active ? "border-accent-blue/50 bg-selected font-semibold text-accent-blue" : "border-transparent text-ink-muted hover:bg-border hover:text-ink"
              } ${collapsed ? "justify-center" : ""}`}
            >
              <Icon name={item.icon} size="md" />
              {collapsed ? null : (
                <>
                  <span className="flex-1 truncate">{item.label}</span>
                  {badge?.review ? (
                    <span
                      className="rounded-full bg-accent-orange/20 px-2 text-xs text-accent-orange"
                      title={`${badge.review} fact(s) waiting for your review`}
                    >
                      {badge.review} to review
                    </span>
                  ) : null}
                  {badge && badge.count !== null ? (
                    <span className="text-xs text-ink-faint" data-testid={`badge-${item.path.slice(1)}`}>
                      {badge.count}
                    </span>
                  ) : null}
                </>
              )}
            </NavLink>
          );
        })}
      </nav>
      <div className="flex flex-col gap-2 border-t border-border px-2 py-3">
        {!collapsed && updateAvailable ? (
          <button
            type="button"
            className="flex items-center justify-center gap-2 rounded-md border border-accent-blue px-2 py-1.5 text-sm text-accent-blue"
            title={update?.release_notes || undefined}
            onClick={openUpdateDownload}
          >
            <Icon name="update" size="sm" />
            Update to v{update?.latest_version} available
          </button>
        ) : null}
        {collapsed && updateAvailable ? (
          <button
            type="button"
            aria-label="Update available"
            title={`Update to v${update?.latest_version} available`}
            className="mx-auto text-accent-blue"
            onClick={openUpdateDownload}
          >
            <Icon name="update" size="md" />
          </button>
        ) : null}
        {!collapsed && version ? <div className="text-center text-[11px] text-ink-subtle">Rodazavur Adure v{version}</div> : null}
      </div>
    </aside>
  );
}
