// The task form's values: what it starts from and the fields it saves.
import type { TaskFields } from "../../lib/types";
import type { TaskRow } from "./taskList";

export const recurrenceRules = { daily: "FREQ=DAILY", weekly: "FREQ=WEEKLY", monthly: "FREQ=MONTHLY" } as const;
export type KnownRecurrence = keyof typeof recurrenceRules;

/**
 * "none", a rule the form offers, or "kept": a rule the form does not offer,
 * which goes back unchanged unless the user picks another choice (a rule
 * written elsewhere, such as FREQ=WEEKLY;BYDAY=MO, must not vanish on an edit).
 */
export type RecurrenceChoice = "none" | KnownRecurrence | "kept";

export function recurrenceChoiceOf(rule: string | null | undefined): RecurrenceChoice {
  if (!rule) return "none";
  const known = (Object.keys(recurrenceRules) as KnownRecurrence[]).find((k) => recurrenceRules[k] === rule);
  return known ?? "kept";
}

export function ruleOfChoice(choice: RecurrenceChoice, storedRule: string | null | undefined): string | null {
  if (choice === "none") return null;
  if (choice === "kept") return storedRule || null;
  return recurrenceRules[choice];
}

/** A stored time in the form a date-time control takes: "YYYY-MM-DD HH:MM:SS" -> "YYYY-MM-DDTHH:MM". */
export const controlTime = (stored: string | null | undefined) => (stored ?? "").replace(" ", "T").slice(0, 16);

export interface TaskFormValues {
  title: string;
  description: string;
  specificTime: boolean;
  dueDate: string;
  allDay: boolean;
  start: string;
  end: string;
  priority: string;
  location: string;
  category: string;
  recurrence: RecurrenceChoice;
}

export function initialFormValues(task: TaskRow | null): TaskFormValues {
  return {
    title: task?.title ?? "",
    description: task?.description ?? "",
    specificTime: Boolean(task?.start_at),
    dueDate: task?.due_date ?? "",
    allDay: task?.all_day === true,
    start: controlTime(task?.start_at),
    end: controlTime(task?.end_at),
    priority: task?.priority || "medium",
    location: task?.location ?? "",
    category: task?.category ?? "",
    recurrence: recurrenceChoiceOf(task?.recurrence_rule),
  };
}

// An all-day event's controls show dates only, and the date is what goes back.
const shownTime = (value: string, allDay: boolean) => (allDay ? value.slice(0, 10) : value) || null;

const trimmedOrNull = (text: string) => (text.trim() === "" ? null : text.trim());

// The caps the agents' create_task tool declares; the window's form holds to
// the same ones.
export const taskTextCaps = { title: 500, description: 20000, category: 100, location: 500 } as const;
const capLabels: Record<keyof typeof taskTextCaps, string> = {
  title: "title",
  description: "description",
  category: "category",
  location: "location",
};

/**
 * A date as typed: "2025-03-07", "2025/3/7" or the eight digits "20250307",
 * given back as "YYYY-MM-DD"; null when it is no day of the calendar.
 */
export function parseTypedDate(text: string): string | null {
  const typed = text.trim();
  const parts = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(typed) ?? /^(\d{4})(\d{2})(\d{2})$/.exec(typed);
  if (!parts) return null;
  const [year, month, day] = [Number(parts[1]), Number(parts[2]), Number(parts[3])];
  const date = new Date(Date.UTC(year, month - 1, day));
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  return `${parts[1]}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
}

const chars = (text: string) => [...text.trim()].length;

/** Why the form cannot be saved yet, or null. */
export function taskFormProblem(values: TaskFormValues, task: TaskRow | null): string | null {
  if (values.title.trim() === "") return "A task needs a title.";
  for (const key of Object.keys(taskTextCaps) as (keyof typeof taskTextCaps)[]) {
    const n = chars(values[key]);
    if (n > taskTextCaps[key])
      return `The ${capLabels[key]} is too long: ${n.toLocaleString()} characters (at most ${taskTextCaps[key].toLocaleString()}).`;
  }
  if (!values.specificTime && values.dueDate.trim() !== "" && parseTypedDate(values.dueDate) === null)
    return `"${values.dueDate.trim()}" is not a date: type the due date as YYYY-MM-DD.`;
  const fields = formFields(values, task);
  if (fields.recurrence_rule && !Boolean(task?.recurrence_parent_id) && !fields.due_date && !fields.start_at)
    return "A repeating task needs a due date (or a start time) to repeat from.";
  return null;
}

/** The fields a save sends; an occurrence of a series sends no rule of its own. */
export function formFields(values: TaskFormValues, task: TaskRow | null): TaskFields {
  const inSeries = Boolean(task?.recurrence_parent_id);
  return {
    title: values.title.trim(),
    description: trimmedOrNull(values.description),
    priority: values.priority,
    category: trimmedOrNull(values.category),
    location: trimmedOrNull(values.location),
    due_date: values.specificTime ? null : parseTypedDate(values.dueDate),
    start_at: values.specificTime ? shownTime(values.start, values.allDay) : null,
    end_at: values.specificTime ? shownTime(values.end, values.allDay) : null,
    all_day: values.specificTime ? values.allDay : false,
    recurrence_rule: inSeries ? null : ruleOfChoice(values.recurrence, task?.recurrence_rule),
  };
}
