import { describe, expect, it } from "vitest";
import { databaseFilePath, parsePort, samePath } from "../../src/lib/savedSettings";
import { baseName, cleanAgentText, describeAccessRequest, elapsedLabel } from "../../src/lib/text";
import { replaceVaultQuestion } from "../../src/wizard/SetupWizard";
import { chooseStatusBanner } from "../../src/header/StatusBanners";
import { phaseLine } from "../../src/header/ActivityMenu";

describe("saved port", () => {
  it.each([
    [null, 3001],
    ["", 3001],
    ["80", 3001],
    ["1023", 3001],
    ["1024", 1024],
    ["4000", 4000],
    ["4000abc", 4000],
    ["65535", 65535],
    ["70000", 3001],
    ["port", 3001],
    [" 4000", 3001],
  ])("%j reads as %i", (text, port) => expect(parsePort(text)).toBe(port));
});

describe("database file of a chosen path", () => {
  it.each([
    ["/data/vault/", "/data/vault/memory.db"],
    ["/data/vault", "/data/vault/memory.db"],
    ["C:\\vault\\\\", "C:\\vault/memory.db"],
    ["/data/vault/my.sqlite", "/data/vault/my.sqlite"],
    ["/data/vault/memory.db", "/data/vault/memory.db"],
  ])("%s -> %s", (input, file) => expect(databaseFilePath(input)).toBe(file));

  it("compares paths without regard to slashes, trailing separators or case", () => {
    expect(samePath("C:\\Users\\Me\\Vault\\memory.db", "c:/users/me/vault/MEMORY.db")).toBe(true);
    expect(samePath("/a/b/", "/a/b")).toBe(true);
    expect(samePath("/a/b", "/a/c")).toBe(false);
  });
});

describe("replacing the remembered vault", () => {
  const known = { db_path: "C:\\Vault\\memory.db", watch_path: "C:\\Files", db_exists: true };
  it("asks nothing for the same database written differently, or when none exists", () => {
    expect(replaceVaultQuestion(known, "c:/vault/")).toBeNull();
    expect(replaceVaultQuestion({ ...known, db_exists: false }, "/elsewhere")).toBeNull();
    expect(replaceVaultQuestion(null, "/elsewhere")).toBeNull();
  });
  it("asks in four paragraphs naming both files for another database", () => {
    expect(replaceVaultQuestion(known, "/new/place/")).toBe(
      "You already have a vault at:\n\nC:\\Vault\\memory.db\n\nSetting up a new one at /new/place/memory.db means Rodazavur Adure stops using it. " +
        "Nothing is deleted, and you can switch back any time from Settings → Change File Paths.\n\nStart a new, empty vault?",
    );
  });
});

describe("agent-supplied text", () => {
  it("drops control characters and cuts at 60 characters", () => {
    const id = `agent\nwith\ttabs${"x".repeat(80)}\u007f`;
    const cleaned = cleanAgentText(id);
    expect(cleaned).not.toMatch(/[\u0000-\u001f\u007f]/);
    expect(cleaned).toBe(`agentwithtabs${"x".repeat(47)}…`);
    expect(cleanAgentText("short")).toBe("short");
    expect(cleanAgentText("y".repeat(60))).toBe("y".repeat(60));
  });

  it.each([
    [{ kind: "fact_domain", target: "career" }, "to read and propose facts in the “career” domain", false],
    [{ kind: "fact_domain", target: null }, "to read and propose facts (it didn’t say which domain)", false],
    [{ kind: "scope", target: "communication" }, "communication access — search your vault, facts, tasks and messages", false],
    [{ kind: "scope", target: "profile" }, "profile access — read and update your profile", false],
    [{ kind: "scope", target: "full_rw" }, "FULL read/write access — create, edit and delete files in your vault", true],
    [{ kind: "scope", target: "root\u0007shell" }, "“rootshell” access", true],
  ])("%j reads %s", (request, text, broad) => expect(describeAccessRequest(request)).toEqual({ text, broad }));
});

describe("small labels", () => {
  it("elapsed time", () => {
    expect(elapsedLabel(undefined)).toBe("");
    expect(elapsedLabel(10_000, 85_000)).toBe("1m 15s");
    expect(elapsedLabel(10_000, 19_999)).toBe("9s");
    expect(elapsedLabel(10_000, 5_000)).toBe("0s");
  });
  it("base names", () => {
    expect(baseName("/a/b/c.md")).toBe("c.md");
    expect(baseName("C:\\a\\d.txt")).toBe("d.txt");
    expect(baseName("/a/b/")).toBe("/a/b/");
  });
  it("sync phase lines", () => {
    const base = { key: "k", deviceId: "0123456789abcdef", done: 12, total: 10 };
    expect(phaseLine({ ...base, role: "pull", phase: "documents" })).toBe("Syncing files from 01234567… 10/10");
    expect(phaseLine({ ...base, role: "pull", phase: "records", total: 0 })).toBe("Syncing facts & applications from 01234567…");
    expect(phaseLine({ ...base, role: "serve", phase: "blobs" })).toBe("Sending blobs to 01234567…");
  });
});

describe("status banner choice", () => {
  const retired = { retired: { reason: "r", message: "m" } };
  const update = (severity: string) => ({ available: true, latest_version: "2.0.0", severity });
  it.each([
    [retired, update("critical"), "retired"],
    [{ expiry_warning: true }, update("info"), "expiry"],
    [{}, update("critical"), "critical"],
    [{ expiry_warning: true }, update("recommended"), "security"],
    [{}, { available: false }, null],
    [null, null, null],
  ])("%j with %j shows %s", (status, info, kind) => expect(chooseStatusBanner(status, info)).toBe(kind));
});
