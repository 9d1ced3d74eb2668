// Times as the back end stores them: ISO text with a zone, or SQLite's
// "YYYY-MM-DD HH:MM:SS", which is UTC without saying so.
const zoneless = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/;

/** Milliseconds since the epoch, or NaN when the text is not a time. */
export function timeOf(text: string | null | undefined): number {
  if (!text) return NaN;
  const trimmed = text.trim();
  return Date.parse(zoneless.test(trimmed) ? `${trimmed.replace(" ", "T")}Z` : trimmed);
}

// What toLocaleString and toLocaleDateString give, from one formatter each:
// those set a formatter up on every call, a cost paid per row of a list.
const numeric = "numeric" as const;
const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: numeric,
  month: numeric,
  day: numeric,
  hour: numeric,
  minute: numeric,
  second: numeric,
});
const dateFormat = new Intl.DateTimeFormat(undefined, { year: numeric, month: numeric, day: numeric });

/** The stored time as local date and time; the text itself when it is not a time. */
export function localDateTime(text: string | null | undefined): string {
  const ms = timeOf(text);
  return Number.isNaN(ms) ? (text ?? "") : dateTimeFormat.format(ms);
}

/** The stored time as a local date; the text itself when it is not a time. */
export function localDate(text: string | null | undefined): string {
  const ms = timeOf(text);
  return Number.isNaN(ms) ? (text ?? "") : dateFormat.format(ms);
}
