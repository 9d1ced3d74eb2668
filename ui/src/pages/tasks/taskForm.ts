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

/** The fields a save sends; an occurrence of a series sends no rule of its own. */
export function formFields(values: TaskFormValues, task: TaskRow | null): TaskFields {
  const inSeries = Boolean(task?.recurrence_parent_id);
  return {
    title: values.title.trim(),
    description: trimmedOrNull(values.description),
    priority: values.priority,
    category: trimmedOrNull(values.category),
    location: trimmedOrNull(values.location),
    due_date: values.specificTime ? null : values.dueDate || null,
    start_at: values.specificTime ? shownTime(values.start, values.allDay) : null,
    end_at: values.specificTime ? shownTime(values.end, values.allDay) : null,
    all_day: values.specificTime ? values.allDay : false,
    recurrence_rule: inSeries ? null : ruleOfChoice(values.recurrence, task?.recurrence_rule),
  };
}
