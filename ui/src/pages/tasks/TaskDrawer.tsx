import { useQuery } from "@tanstack/react-query";
import { useState, type ReactNode } from "react";
import { useOneAtATime } from "../../components/useOneAtATime";
import { useAction } from "../../lib/actions";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { dialogs } from "../../shell/adapter";
import { chosenChip, plainChip, statusStyle } from "./statusStyle";
import { TaskForm } from "./TaskForm";
import { capitalizeWords, taskStatuses, type TaskRow } from "./taskList";

interface Outcome {
  title?: string;
  date?: string;
  outcome_type?: string;
  description?: string;
}
interface TaskContext {
  task?: TaskRow | null;
  progress_percentage?: number;
  outcomes?: Outcome[];
  next_actions?: string[];
}

const heading = "mb-1 text-xs font-bold uppercase tracking-wider text-ink-faint";
const panel = "fixed inset-y-0 right-0 z-20 flex w-full max-w-[24rem] flex-col border-l border-border bg-surface-alt shadow-2xl";

function Field({ label, children, wide }: { label: string; children: ReactNode; wide?: boolean }) {
  return (
    <div className={wide ? "col-span-2" : undefined}>
      <div className="text-xs text-ink-faint">{label}</div>
      <div className="text-sm text-ink">{children}</div>
    </div>
  );
}

export function TaskDrawer({ taskId, onClose }: { taskId: string; onClose: () => void }) {
  const context = useQuery(queries.taskContext(taskId));
  const changeStatus = useAction("updateTaskStatus");
  const remove = useAction("deleteTask");
  const [editing, setEditing] = useState(false);
  const deleting = useOneAtATime();
  const data = context.data as TaskContext | null | undefined;
  const task = data?.task ?? null;
  const close = (
    <button type="button" aria-label="Close" className="px-2 text-xl text-ink-muted hover:text-ink" onClick={onClose}>
      ×
    </button>
  );
  if (!task) {
    return (
      <aside className={panel} aria-label="Task details">
        <div className="flex items-center justify-between border-b border-border p-4">
          <span className="text-sm text-ink-faint">{context.isPending ? "Loading task…" : "Task not found."}</span>
          {close}
        </div>
      </aside>
    );
  }

  const setStatus = async (status: string) => {
    try {
      await changeStatus.mutateAsync([taskId, status]);
      showToast(`Task marked ${status}.`, "success");
    } catch (err) {
      showToast(`Failed to update task status: ${errorText(err)}`, "error");
    }
  };
  const askDelete = async () => {
    const yes = await dialogs
      .ask({
        title: "Delete task?",
        kind: "warning",
        message: `Delete "${task.title}" and all its linked outcomes? This can't be undone.`,
        okLabel: "Delete",
        cancelLabel: "Cancel",
      })
      .catch(() => false);
    if (!yes) return;
    try {
      await remove.mutateAsync([taskId]);
      showToast("Task deleted.", "success");
      onClose();
    } catch (err) {
      showToast(`Failed to delete task: ${errorText(err)}`, "error");
    }
  };

  const progress = Number(data?.progress_percentage ?? 0) || 0;
  const outcomes = Array.isArray(data?.outcomes) ? data.outcomes : [];
  const nextActions = Array.isArray(data?.next_actions) ? data.next_actions : [];
  return (
    <>
    <aside className={panel} aria-label="Task details">
      <div className="flex items-start justify-between gap-2 border-b border-border p-4">
        <div className="min-w-0">
          <h2 className="truncate text-sm font-bold text-accent-blue">{task.title}</h2>
          <p className="text-xs text-ink-faint">{task.category || "general"}</p>
        </div>
        <div className="flex shrink-0 items-center gap-1">
          <button type="button" className="btn-secondary" onClick={() => setEditing(true)}>
            Edit
          </button>
          <button type="button" className="btn-secondary" disabled={remove.isPending || deleting.running} onClick={() => deleting.run(askDelete)}>
            Delete
          </button>
          {close}
        </div>
      </div>
      <div className="flex flex-col gap-4 overflow-y-auto p-4">
        <p className="break-all font-mono text-xs text-ink-faint">{task.id}</p>
        {task.description ? <p className="whitespace-pre-wrap text-sm text-ink">{task.description}</p> : null}
        <div className="grid grid-cols-2 gap-2">
          {task.start_at ? (
            <Field label="When" wide>
              {task.start_at}
              {task.end_at ? ` → ${task.end_at}` : ""}
              {task.all_day === true ? " (all day)" : ""}
            </Field>
          ) : (
            <Field label="Due">{task.due_date || "Not set"}</Field>
          )}
          <Field label="Priority">{task.priority || "medium"}</Field>
          {task.location ? <Field label="Location">{task.location}</Field> : null}
        </div>
        {task.recurrence_rule || task.recurrence_parent_id ? (
          <p className="text-sm text-ink">{task.recurrence_rule ? `Repeats: ${task.recurrence_rule}` : "Part of a recurring series."}</p>
        ) : null}
        {task.origin && task.origin !== "local" ? (
          <span className={`badge self-start ${statusStyle("Active")}`}>Synced from {capitalizeWords(task.origin)}</span>
        ) : null}
        <section>
          <div className="flex justify-between">
            <h3 className={heading}>Progress</h3>
            <span className="text-xs text-ink">{progress}%</span>
          </div>
          <div className="h-2 rounded bg-base">
            <div className="h-2 rounded bg-accent-blue" style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
          </div>
        </section>
        <section>
          <h3 className={heading}>Change status</h3>
          <div className="flex flex-wrap gap-1">
            {taskStatuses.map((status) => (
              <button
                key={status}
                type="button"
                className={`badge disabled:opacity-60 ${status === task.status ? chosenChip : plainChip}`}
                disabled={status === task.status || changeStatus.isPending}
                onClick={() => void setStatus(status)}
              >
                {status}
              </button>
            ))}
          </div>
        </section>
        <section>
          <h3 className={heading}>Outcomes ({outcomes.length})</h3>
          {outcomes.length === 0 ? (
            <p className="text-sm italic text-ink-faint">No outcomes linked yet.</p>
          ) : (
            outcomes.map((o, i) => (
              <div key={i} className="mb-2 rounded-md border border-border bg-base p-2 text-sm">
                <div className="flex justify-between gap-2">
                  <span className="font-semibold text-ink">{o.title}</span>
                  <span className="text-xs text-ink-faint">{o.date}</span>
                </div>
                <div className="text-xs text-ink-faint">{o.outcome_type}</div>
                {o.description ? <p className="text-ink">{o.description}</p> : null}
              </div>
            ))
          )}
        </section>
        <section>
          <h3 className={heading}>Next actions</h3>
          <ul className="list-disc pl-5 text-sm text-ink">
            {nextActions.map((a, i) => (
              <li key={i}>{String(a)}</li>
            ))}
          </ul>
        </section>
      </div>
    </aside>
    {editing ? <TaskForm task={task} onClose={() => setEditing(false)} /> : null}
    </>
  );
}
