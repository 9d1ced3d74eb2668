import { useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { Modal } from "../../components/Modal";
import { useAction } from "../../lib/actions";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import {
  formFields,
  initialFormValues,
  recurrenceChoiceOf,
  taskFormProblem,
  type RecurrenceChoice,
  type TaskFormValues,
} from "./taskForm";
import { asTaskRows, categorySuggestions, type TaskRow } from "./taskList";

const field = "flex flex-col gap-1 text-sm text-ink-muted";

export function TaskForm({ task, onClose }: { task: TaskRow | null; onClose: () => void }) {
  const [values, setValues] = useState<TaskFormValues>(() => initialFormValues(task));
  const set = (patch: Partial<TaskFormValues>) => setValues((v) => ({ ...v, ...patch }));
  const create = useAction("createTask");
  const update = useAction("updateTask");
  const saving = create.isPending || update.isPending;
  const firstPage = useQuery(queries.tasks(null, 100, 0));
  const suggestions = useMemo(() => categorySuggestions(asTaskRows(firstPage.data?.tasks)), [firstPage.data]);
  const inSeries = Boolean(task?.recurrence_parent_id);
  const timeType = values.allDay ? "date" : "datetime-local";
  const problem = taskFormProblem(values, task);
  const [triedSave, setTriedSave] = useState(false);

  const save = async () => {
    const fields = formFields(values, task);
    try {
      if (task) {
        await update.mutateAsync([task.id, fields]);
        showToast("Task updated.", "success");
      } else {
        await create.mutateAsync([fields]);
        showToast("Task created.", "success");
      }
      onClose();
    } catch (err) {
      showToast(`Failed to save task: ${errorText(err)}`, "error");
    }
  };

  const priority = (
    <label className={field}>
      Priority
      <select className="text-field" value={values.priority} onChange={(e) => set({ priority: e.target.value })}>
        <option value="critical">Critical</option>
        <option value="high">High</option>
        <option value="medium">Medium</option>
        <option value="low">Low</option>
      </select>
    </label>
  );

  return (
    <Modal title={task ? "Edit task" : "New task"} onClose={onClose}>
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          setTriedSave(true);
          if (problem === null && !saving) void save();
        }}
      >
        <label className={field}>
          Title
          <input className="text-field" autoFocus value={values.title} placeholder="e.g. Deep research — Cloudflare" onChange={(e) => set({ title: e.target.value })} />
        </label>
        <label className={field}>
          Description
          <textarea
            className="text-field min-h-[80px] resize-y"
            value={values.description}
            placeholder="What needs to happen"
            onChange={(e) => set({ description: e.target.value })}
          />
        </label>
        <label className="flex items-center gap-2 text-sm text-ink-muted">
          <input type="checkbox" checked={values.specificTime} onChange={(e) => set({ specificTime: e.target.checked })} />
          This has a specific time (rather than just a due date)
        </label>
        {values.specificTime ? (
          <>
            <label className="flex items-center gap-2 text-sm text-ink-muted">
              <input type="checkbox" checked={values.allDay} onChange={(e) => set({ allDay: e.target.checked })} />
              All day
            </label>
            <div className="grid grid-cols-2 gap-3">
              <label className={field}>
                Start
                <input
                  className="text-field"
                  type={timeType}
                  value={values.allDay ? values.start.slice(0, 10) : values.start}
                  onChange={(e) => set({ start: e.target.value })}
                />
              </label>
              <label className={field}>
                End
                <input
                  className="text-field"
                  type={timeType}
                  value={values.allDay ? values.end.slice(0, 10) : values.end}
                  onChange={(e) => set({ end: e.target.value })}
                />
              </label>
            </div>
            {priority}
          </>
        ) : (
          <div className="grid grid-cols-2 gap-3">
            <label className={field}>
              Due date
              {/* Typed, not picked: the webview's date control takes no typed digits. */}
              <input
                className="text-field"
                inputMode="numeric"
                placeholder="YYYY-MM-DD"
                value={values.dueDate}
                onChange={(e) => set({ dueDate: e.target.value })}
              />
            </label>
            {priority}
          </div>
        )}
        <label className={field}>
          Location
          <input className="text-field" value={values.location} placeholder="Optional" onChange={(e) => set({ location: e.target.value })} />
        </label>
        <label className={field}>
          Category
          <input
            className="text-field"
            list="task-categories"
            value={values.category}
            placeholder="e.g. research, outreach, interview"
            onChange={(e) => set({ category: e.target.value })}
          />
          <datalist id="task-categories">
            {suggestions.map((c) => (
              <option key={c} value={c} />
            ))}
          </datalist>
        </label>
        {inSeries ? (
          <p className="text-sm text-ink-faint">Part of a recurring series — edit the series template to change its schedule.</p>
        ) : (
          <label className={field}>
            Repeats
            <select className="text-field" value={values.recurrence} onChange={(e) => set({ recurrence: e.target.value as RecurrenceChoice })}>
              <option value="none">Does not repeat</option>
              <option value="daily">Daily</option>
              <option value="weekly">Weekly</option>
              <option value="monthly">Monthly</option>
              {recurrenceChoiceOf(task?.recurrence_rule) === "kept" ? (
                <option value="kept">Keep current rule ({task?.recurrence_rule})</option>
              ) : null}
            </select>
            {values.recurrence !== "none" ? (
              <span className="text-xs text-ink-faint">Each occurrence becomes its own task — completing or missing one never affects another.</span>
            ) : null}
          </label>
        )}
        {problem && (triedSave || values.title.trim() !== "") ? (
          <p role="alert" className="text-sm text-accent-red">
            {problem}
          </p>
        ) : null}
        <div className="mt-2 flex gap-2">
          <button type="button" className="btn-secondary" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn-primary flex-1" disabled={saving || problem !== null}>
            {saving ? "Saving…" : task ? "Save changes" : "Create task"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
