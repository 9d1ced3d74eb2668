import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { PageHeader } from "../../components/PageHeader";
import { SortHeader } from "../../components/SortHeader";
import { queries } from "../../lib/queries";
import { searchState } from "../../lib/search";
import { useStore } from "../../lib/store";
import { chosenChip, plainChip, statusStyle } from "./statusStyle";
import { TaskDrawer } from "./TaskDrawer";
import { TaskForm } from "./TaskForm";
import {
  PAGE_SIZE,
  asTaskRows,
  clampPage,
  dueText,
  initialTaskSort,
  nextTaskSort,
  pageCount,
  pageLabel,
  pagingLine,
  searchTasks,
  sortTasks,
  taskStatuses,
  whenText,
  type TaskSortColumn,
} from "./taskList";

export function TasksPage() {
  const [status, setStatus] = useState<string | null>(null);
  const [pageIndex, setPageIndex] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [sort, setSort] = useState(initialTaskSort);
  const { searchText } = useStore(searchState);
  const page = useQuery(queries.tasks(status, PAGE_SIZE, pageIndex * PAGE_SIZE));
  const rows = useMemo(() => asTaskRows(page.data?.tasks), [page.data]);
  const total = typeof page.data?.total === "number" && !page.isError ? page.data.total : 0;
  const shown = useMemo(() => sortTasks(searchTasks(rows, searchText), sort), [rows, searchText, sort]);

  useEffect(() => {
    if (page.data && pageIndex > clampPage(pageIndex, page.data.total)) setPageIndex(clampPage(pageIndex, page.data.total));
  }, [page.data, pageIndex]);

  const header = (label: string, column: TaskSortColumn, className?: string) => (
    <SortHeader label={label} active={sort.column === column} desc={sort.desc} onSort={() => setSort((s) => nextTaskSort(s, column))} className={className} />
  );
  const chips: Array<[string, string | null]> = [["All", null], ...taskStatuses.map((s): [string, string] => [s, s])];

  return (
    <div>
      <PageHeader
        title="Tasks"
        subtitle="Things you or a connected agent are tracking — research, outreach, follow-ups. Click a row for details and outcomes."
        actions={
          <>
            <button type="button" className="btn-secondary" onClick={() => void page.refetch()}>
              Refresh
            </button>
            <button type="button" className="btn-primary" onClick={() => setCreating(true)}>
              + New Task
            </button>
          </>
        }
      />
      <div className="mb-4 flex flex-wrap gap-2" role="group" aria-label="Status filter">
        {chips.map(([label, value]) => (
          <button
            key={label}
            type="button"
            aria-pressed={status === value}
            className={`badge py-1 ${status === value ? chosenChip : plainChip}`}
            onClick={() => {
              setStatus(value);
              setPageIndex(0);
            }}
          >
            {label}
          </button>
        ))}
      </div>
      <Card>
        {rows.length === 0 || page.isError ? (
          <EmptyState
            icon="tasks"
            title={status ? `No ${status} tasks` : "No tasks yet"}
            description="Tasks appear here once a connected agent calls create_task — for example when tracking follow-ups, research, or outreach that spans multiple sessions."
          />
        ) : shown.length === 0 ? (
          <p className="py-8 text-center text-sm italic text-ink-faint">No tasks match your search filter.</p>
        ) : (
          <div className="overflow-x-auto rounded-md border border-border bg-base">
            <table className="w-full min-w-[640px] table-fixed text-sm">
              <thead className="bg-surface-alt text-accent-blue">
                <tr>
                  {header("Title", "title")}
                  {header("Status", "status", "w-[7rem]")}
                  {header("Priority", "priority", "hidden w-[6rem] md:table-cell")}
                  {header("Due", "due_date", "w-[8rem]")}
                  <th className="w-[9rem] px-3 py-2 text-left font-semibold">When</th>
                  <th className="hidden px-3 py-2 text-left font-semibold lg:table-cell">Category</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((task) => (
                  <tr key={task.id} className="cursor-pointer border-t border-border hover:bg-surface-alt" onClick={() => setSelected(task.id)}>
                    <td className="truncate px-3 py-2 font-medium text-ink">{task.title}</td>
                    <td className="px-3 py-2">
                      <span className={`badge ${statusStyle(task.status)}`}>{task.status}</span>
                    </td>
                    <td className="hidden px-3 py-2 md:table-cell">{task.priority || "—"}</td>
                    <td className="px-3 py-2">{dueText(task)}</td>
                    <td className="truncate px-3 py-2">{whenText(task)}</td>
                    <td className="hidden truncate px-3 py-2 lg:table-cell">{task.category || "—"}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        <div className="mt-3 flex flex-wrap items-center justify-between gap-2 text-sm text-ink-faint">
          <span data-testid="task-counter">{pagingLine(pageIndex, total, searchText, shown.length)}</span>
          <div className="flex items-center gap-2">
            <button type="button" className="btn-secondary" disabled={pageIndex === 0} onClick={() => setPageIndex((i) => Math.max(0, i - 1))}>
              Previous
            </button>
            <span data-testid="task-page">{pageLabel(pageIndex, total)}</span>
            <button
              type="button"
              className="btn-secondary"
              disabled={pageIndex + 1 >= pageCount(total)}
              onClick={() => setPageIndex((i) => Math.min(i + 1, Math.max(0, pageCount(total) - 1)))}
            >
              Next
            </button>
          </div>
        </div>
      </Card>
      {selected ? <TaskDrawer taskId={selected} onClose={() => setSelected(null)} /> : null}
      {creating ? <TaskForm task={null} onClose={() => setCreating(false)} /> : null}
    </div>
  );
}
