import { describe, expect, it } from "vitest";
import { ALREADY_WATCHED, failureText, normalizeWatchPath, OVERLAPS, parsePort, passphraseProblem, watchFolderConflict } from "../../src/pages/settings/settingsRules";
import { shortDeviceId, syncNowToast, syncResultSummary } from "../../src/pages/settings/syncRules";

describe("settings rules", () => {
  it.each([
    ["Restore", "restore failed: incorrect passphrase, or not a valid Rodazavur Adure backup file", "Restore failed: incorrect passphrase, or not a valid Rodazavur Adure backup file"],
    ["Restore", "file is not a database", "Restore failed: file is not a database"],
    ["Backup", "Passphrase is too weak", "Backup failed: Passphrase is too weak"],
  ])("a %s error %j reads %j", (what, error, text) => expect(failureText(what, error)).toBe(text));

  it.each([
    ["  C:\\\\Users\\\\Me\\\\ ", "c:/users/me"],
    ["C:", "c:/"],
    ["/", "/"],
    ["/home/Me/Notes/", "/home/me/notes"],
  ])("normalises %j to %j", (path, normal) => expect(normalizeWatchPath(path)).toBe(normal));

  const watched = ["/home/me/Notes", "C:\\Work"];
  it.each([
    ["/home/me/notes/", ALREADY_WATCHED],
    ["/home/me/Notes/sub", OVERLAPS],
    ["/home/me", OVERLAPS],
    ["/home/me/Notes2", null],
    ["c:\\work\\", ALREADY_WATCHED],
    ["D:\\Work", null],
  ])("adding %j warns %j", (path, message) => expect(watchFolderConflict(path, watched)).toBe(message));

  it.each([
    ["3001", 3001],
    [" 3002 ", 3002],
    ["4000abc", null],
    ["3001.5", null],
    ["3e3", null],
    ["0x1000", null],
    ["80", null],
    ["70000", null],
    ["", null],
  ])("port %j reads as %j", (text, port) => expect(parsePort(text)).toBe(port));

  it.each([
    ["1234567", null, "Passphrase must be at least 8 characters."],
    ["12345678", null, null],
    ["12345678", "12345679", "Passphrases do not match."],
    ["12345678", "12345678", null],
  ])("passphrase %j confirmed by %j: %j", (p, c, problem) => expect(passphraseProblem(p, c)).toBe(problem));
});

describe("device sync rules", () => {
  it.each([
    ["0123456789", "0123456789"],
    ["0123456789a", "0123456789…"],
  ])("short id of %j is %j", (id, short) => expect(shortDeviceId(id)).toBe(short));

  it.each([
    [{}, "success", "Synced with lap: already up to date."],
    [{ downloaded: ["a", "b", "c"], disputes_created: 1 }, "error", "Synced with lap: Files: 3 updated, 0 deleted; 1 fact dispute(s) created (see Facts > Disputes)"],
    [{ facts_status_changed: 1 }, "success", "Synced with lap: Facts: 0 added, 0 updated, 0 deleted."],
    [{ failed: ["a", "b", "c", "d"] }, "error", "Synced with lap: 4 file(s) skipped: a; b; …"],
    [
      { tasks_inserted: ["t1"], conflicts: ["x"], conflict_backups: ["x.conflict", "y.conflict"], task_sync_error: "refused" },
      "error",
      "Synced with lap: Tasks: 1 added, 0 updated, 0 deleted; 1 file conflict(s) — see x.conflict, y.conflict; Task sync: refused",
    ],
    [{ postings_updated: 2, provenance_updated: 3 }, "success", "Synced with lap: Applications: 0 added, 2 updated, 0 deleted; Provenance: 3 updated."],
  ])("result %j gives a %s toast %j", (result, kind, message) => {
    const toast = syncNowToast("lap", result);
    expect([toast.kind, toast.message]).toEqual([kind, message]);
    expect(toast.durationMs).toBe(kind === "error" ? 8000 : undefined);
  });

  it.each([
    [{}, ["Up to date/faint"]],
    [{ facts_status_changed: 1 }, ["Facts: 0 added, 0 updated, 0 deleted, 1 status changed/faint"]],
    [{ downloaded: ["a"], conflicts: ["b"] }, ["Files: 1 updated, 0 deleted, 1 conflict(s)/amber"]],
    [{ failed: ["a", "b"], records_sync_error: "boom" }, ["Files skipped: 2 (first: a)/red", "Records sync: boom/red"]],
    [
      { skipped_too_large: ["films/trip.mkv"], size_limit: 524_288_000 },
      ["Not synced, over the 500 MiB limit: 1 file(s) (first: films/trip.mkv)/amber"],
    ],
  ])("summary of %j", (result, lines) => expect(syncResultSummary(result).map((l) => `${l.text}/${l.tone}`)).toEqual(lines));
});
