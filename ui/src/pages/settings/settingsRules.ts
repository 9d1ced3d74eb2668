// Rules of the Settings page that do not need a view.
import { createStore } from "../../lib/store";

/** Open flag of the database-location dialog; the main layout shows it over any page. */
export const pathsDialogOpen = createStore(false);

export const minPassphraseLength = 8;

/** The port typed as a whole decimal number between 1024 and 65535, or null: "3001.5" or "4000abc" is no port. */
export function parsePort(text: string): number | null {
  const digits = text.trim();
  if (!/^\d{1,5}$/.test(digits)) return null;
  const port = Number(digits);
  return port >= 1024 && port <= 65535 ? port : null;
}

/** Why a passphrase cannot be used yet, or null. */
export function passphraseProblem(passphrase: string, confirmation: string | null): string | null {
  if (passphrase.length < minPassphraseLength) return `Passphrase must be at least ${minPassphraseLength} characters.`;
  if (confirmation !== null && confirmation !== passphrase) return "Passphrases do not match.";
  return null;
}

/** "<What> failed: <error>", said once even when the error already opens with those words. */
export function failureText(what: string, error: string): string {
  const lead = `${what} failed: `;
  const rest = error.toLowerCase().startsWith(lead.toLowerCase()) ? error.slice(lead.length) : error;
  return lead + rest;
}

export function normalizeWatchPath(path: string): string {
  let p = path.trim().replace(/\\+/g, "/");
  if (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  if (/^[A-Za-z]:$/.test(p)) p = `${p}/`;
  return p.toLowerCase();
}

export const ALREADY_WATCHED = "The directory you chose is already watched. Adding it again will cause duplicate indexing.";
export const OVERLAPS =
  "The folder you chose overlaps an existing watched folder. Files inside may be indexed more than once under different path prefixes.";

const inside = (longer: string, shorter: string) => longer.startsWith(shorter.endsWith("/") ? shorter : `${shorter}/`);

/** The warning for adding a folder next to the watched ones; the first conflicting folder decides. */
export function watchFolderConflict(chosen: string, watched: readonly string[]): string | null {
  const a = normalizeWatchPath(chosen);
  for (const root of watched) {
    const b = normalizeWatchPath(root);
    if (a === b) return ALREADY_WATCHED;
    if (a.length > b.length ? inside(a, b) : inside(b, a)) return OVERLAPS;
  }
  return null;
}

export interface WatchRoot {
  root_id: string;
  label: string | null;
  missing: boolean;
}

export const rootName = (root: WatchRoot) => root.label || root.root_id;

/** The id of the folder that syncs: the known one, else the first of the list. */
export function syncRootId(roots: readonly WatchRoot[], known: string | null | undefined): string | null {
  if (known) return known;
  return roots[0]?.root_id ?? null;
}

/** True for the answer of a command whose own question the user said no to. */
export const isCancelled = (error: string) => / cancelled: not confirmed\.$/.test(error);
