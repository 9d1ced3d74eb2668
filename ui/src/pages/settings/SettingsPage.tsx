import { useQuery } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { useOneAtATime } from "../../components/useOneAtATime";
import { Card } from "../../components/Card";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { PageHeader } from "../../components/PageHeader";
import { runAction } from "../../lib/actions";
import { api, errorText, isAutostartEnabled, setAutostart } from "../../lib/api";
import { appState } from "../../lib/appState";
import { changeConnectorPort } from "../../lib/connector";
import { showToast } from "../../lib/notifications";
import { configurePaths } from "../../lib/startup";
import { useStore } from "../../lib/store";
import { appVersion, checkForUpdates, openUpdateDownload, retirementStatus, updateCheckState, updateInfo } from "../../lib/updates";
import { dialogs } from "../../shell/adapter";
import { failureText, isCancelled, parsePort, passphraseProblem, pathsDialogOpen } from "./settingsRules";
import { SyncPanel } from "./SyncPanel";

function ConnectionPortCard() {
  const { mcpPort } = useStore(appState);
  const [text, setText] = useState(String(mcpPort));
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const port = parsePort(text);
    if (port === null) {
      showToast("Port must be a whole number between 1024 and 65535.", "error");
      return;
    }
    setSaving(true);
    try {
      const change = await changeConnectorPort(port);
      if (change.kind === "moved") showToast(`Connector restarted on port ${port}. Point your AI tools at the new port.`, "success");
      else if (change.kind === "saved") showToast("Port saved. It will be used the next time the connector starts.", "success");
      else {
        setText(String(change.kept));
        showToast(
          change.running
            ? `Could not move the connector to port ${port}: ${change.reason}. It is still running on port ${change.kept}.`
            : `Could not move the connector to port ${port}: ${change.reason}. Port ${change.kept} is kept, but the connector is not running.`,
          "error",
        );
      }
    } catch (err) {
      showToast(`Failed to save port: ${errorText(err)}`, "error");
    } finally {
      setSaving(false);
    }
  };
  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Connection port</h2>
      <p className="mb-3 text-sm text-ink-muted">
        Change this if port {mcpPort} conflicts with another app. A running connector moves to the new port as soon as you save.
      </p>
      <div className="flex gap-2">
        <input type="number" min={1024} max={65535} aria-label="Connection port" className="text-field w-32" value={text} onChange={(e) => setText(e.target.value)} />
        <button type="button" className="btn-primary" disabled={saving || text === String(mcpPort)} onClick={() => void save()}>
          {saving ? "Saving…" : "Save"}
        </button>
      </div>
    </Card>
  );
}

function FilesAndDataCard() {
  const clearing = useOneAtATime();
  const rescan = () =>
    runAction("rescanVault").then(
      () => showToast("Rescanning your files.", "info"),
      () => showToast("Failed to start rescanning your files.", "error"),
    );
  // The back end asks the one question, with every consequence in it, before
  // it clears anything; a "No" there comes back as its cancel text.
  const clear = async () => {
    try {
      await runAction("clearDatabase");
      showToast("Database cleared — rescanning your files.", "success");
    } catch (err) {
      const text = errorText(err);
      if (isCancelled(text)) return;
      showToast(`Failed to clear database: ${text}`, "error");
    }
  };
  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Files &amp; data</h2>
      <p className="mb-3 text-sm text-ink-muted">
        Re-index your files folder, or change which folder(s) Rodazavur Adure watches.
      </p>
      <p className="mb-3 text-sm text-ink-muted" aria-label="What Clear Database removes">
        <strong className="text-accent-red">Clear Database</strong> deletes for good what was indexed from your files (documents, search
        data, the knowledge graph, the timeline) — and also every fact, including the ones you confirmed, and every job posting. Those are not
        rebuilt from your files; make a backup first if you may want them. Tasks and outcomes are kept, and your files are not touched.
      </p>
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn-secondary inline-flex items-center gap-1" onClick={() => void rescan()}>
          <Icon name="sync" size="sm" /> Rescan Files
        </button>
        <button type="button" className="btn-secondary inline-flex items-center gap-1" onClick={() => pathsDialogOpen.set(true)}>
          <Icon name="files" size="sm" /> Change File Paths
        </button>
        <button type="button" className="btn-danger inline-flex items-center gap-1" disabled={clearing.running} onClick={() => clearing.run(clear)}>
          <Icon name="trash" size="sm" /> Clear Database
        </button>
      </div>
    </Card>
  );
}

function StartAtLoginCard() {
  const setting = useQuery({ queryKey: ["autostart"], queryFn: isAutostartEnabled });
  const [shown, setShown] = useState<boolean | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (typeof setting.data === "boolean") setShown(setting.data);
  }, [setting.data]);
  const change = async (on: boolean) => {
    const before = shown ?? false;
    setShown(on);
    setSaving(true);
    try {
      await setAutostart(on);
      showToast(on ? "Rodazavur Adure will start at login." : "Rodazavur Adure will no longer start at login.", "success");
    } catch {
      setShown(before);
      showToast("Failed to update startup setting.", "error");
    } finally {
      setSaving(false);
    }
  };
  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Start at login</h2>
      <p className="mb-3 text-sm text-ink-muted">
        Launch Rodazavur Adure automatically when you log in, minimized to the tray, so the AI tool connector and file watcher are already running
        before any agent connects.
      </p>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={shown === true} disabled={setting.isPending || saving} onChange={(e) => void change(e.target.checked)} />
        Start Rodazavur Adure automatically at login
      </label>
      {setting.isError ? <p className="mt-2 text-sm text-accent-red">Could not read startup setting: {errorText(setting.error)}</p> : null}
    </Card>
  );
}

function UpdatesCard() {
  const status = useStore(retirementStatus);
  const info = useStore(updateInfo);
  const check = useStore(updateCheckState);
  const version = useStore(appVersion);
  let line: ReactNode = null;
  if (check.state === "failed")
    line = (
      <p className="text-accent-red">
        Couldn't check for updates: {check.reason}. You can try again, or look for the latest version on the project's download page.
      </p>
    );
  else if (check.state === "done" && info?.available)
    line = (
      <>
        <p className="text-accent-orange">
          Version {info.latest_version} is available. You have {info.current_version}.
        </p>
        {info.release_notes ? <p className="whitespace-pre-wrap text-xs text-ink-faint">{info.release_notes}</p> : null}
      </>
    );
  else if (check.state === "done")
    line = (
      <p className="text-accent-green">
        You're up to date (v{info?.current_version || version}). Last checked {new Date(check.checkedAt).toLocaleString()}.
      </p>
    );
  else if (check.state === "checking") line = <p>Checking…</p>;
  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Updates</h2>
      <p className="mb-2 text-sm text-ink-muted">
        Rodazavur Adure checks the project's download server for a newer version when it starts and every six hours. The request carries only
        this app's version and your operating system, never anything from your vault, and nothing is ever installed without you.
      </p>
      {status?.retired ? (
        <p className="mb-3 text-sm text-accent-red">This version has been retired, so the AI tool connector and device sync are off until you update.</p>
      ) : (
        <p className="mb-3 text-sm text-ink-muted">
          Every version is supported for 12 months. This one is supported until <b>{status?.expires_on ?? "…"}</b>
          {status && typeof status.days_left === "number" ? ` (${status.days_left} days from now)` : ""}. After that, or sooner if a serious
          security problem is found in it, the AI tool connector and device sync turn off until you update. Your files and data are never
          touched.
        </p>
      )}
      <div className="mb-2 flex flex-wrap gap-2">
        <button type="button" className="btn-secondary" disabled={check.state === "checking"} onClick={() => void checkForUpdates()}>
          {check.state === "checking" ? "Checking…" : "Check for updates"}
        </button>
        {info?.available ? (
          <button type="button" className="btn-primary" onClick={openUpdateDownload}>
            Download v{info.latest_version}
          </button>
        ) : null}
      </div>
      <div className="text-sm" aria-live="polite">
        {line}
      </div>
    </Card>
  );
}

type PassphraseMode = { kind: "backup"; path: string } | { kind: "restore"; path: string } | null;

function PassphraseDialog({ mode, onClose }: { mode: NonNullable<PassphraseMode>; onClose: () => void }) {
  const [passphrase, setPassphrase] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [working, setWorking] = useState(false);
  const backup = mode.kind === "backup";
  const close = () => {
    if (working) return;
    setPassphrase("");
    setConfirmation("");
    onClose();
  };
  const submit = async () => {
    const problem = passphraseProblem(passphrase, backup ? confirmation : null);
    if (problem) {
      showToast(problem, "error");
      return;
    }
    setWorking(true);
    try {
      if (backup) {
        await runAction("backupDatabase", mode.path, passphrase);
        setPassphrase("");
        setConfirmation("");
        onClose();
        showToast(`Backup saved to "${mode.path}". Store the passphrase somewhere safe — it can't be recovered.`, "success");
      } else {
        const saved = await runAction("restoreDatabase", mode.path, passphrase);
        setPassphrase("");
        setConfirmation("");
        onClose();
        showToast(
          `Database restored. Your previous database was saved to "${saved}". If a watched folder now shows "Missing", reconnect it via Change File Paths — nothing was deleted.`,
          "success",
        );
        const { dbPath, watchPath } = appState.get();
        void configurePaths(dbPath, watchPath).catch(() => undefined); // the start-up's toast says why
      }
    } catch (err) {
      showToast(failureText(backup ? "Backup" : "Restore", errorText(err)), "error");
    } finally {
      setWorking(false);
    }
  };
  return (
    <Modal title={backup ? "Set a backup passphrase" : "Enter backup passphrase"} onClose={close}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p className="mb-3 text-sm text-ink-muted">
          {backup
            ? "This passphrase protects the backup file — anyone who has both the file and the passphrase can read your vault. Rodazavur Adure doesn't store it anywhere; if you lose it, the backup can't be recovered."
            : "Enter the passphrase this backup file was created with."}
        </p>
        <label className="mb-2 block text-sm">
          Passphrase
          <input type="password" autoFocus className="text-field block w-full" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
        </label>
        {backup ? (
          <label className="mb-2 block text-sm">
            Confirm passphrase
            <input type="password" className="text-field block w-full" value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
          </label>
        ) : null}
        <div className="mt-3 flex justify-end gap-2">
          <button type="button" className="btn-secondary" disabled={working} onClick={close}>
            Cancel
          </button>
          <button type="submit" className="btn-primary" disabled={working}>
            {working ? "Working…" : backup ? "Back up" : "Restore"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function BackupRestoreCard() {
  const [mode, setMode] = useState<PassphraseMode>(null);
  const choosing = useOneAtATime();
  const backUp = async () => {
    const path = await api.browseBackupSaveLocation().catch(() => null);
    if (path) setMode({ kind: "backup", path });
  };
  const restore = async () => {
    const yes = await dialogs.ask({
      title: "Restore database?",
      message:
        "This replaces everything currently in Rodazavur Adure's database — search index, knowledge graph, tasks — with the contents of the backup file. Your current database is saved aside automatically first, so this can be undone, but nothing added since the backup was made will carry over.",
      kind: "warning",
      okLabel: "Choose backup file…",
      cancelLabel: "Cancel",
    });
    if (!yes) return;
    const path = await api.browseBackupFile().catch(() => null);
    if (path) setMode({ kind: "restore", path });
  };
  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Backup &amp; restore</h2>
      <p className="mb-3 text-sm text-ink-muted">
        Backs up the database only — knowledge graph, tasks, and the search index. Your watched folder's documents are your own files and
        already covered by whatever you use to back those up. Point "Back up now" at a folder already synced by OneDrive, Google Ridid,
        Syncthing, or similar — Rodazavur Adure just writes a normal, passphrase-protected file there; getting it to another device is your sync
        tool's job, not something Rodazavur Adure schedules itself.
      </p>
      <div className="flex gap-2">
        <button type="button" className="btn-secondary" disabled={choosing.running} onClick={() => choosing.run(backUp)}>
          Back up now
        </button>
        <button type="button" className="btn-secondary" disabled={choosing.running} onClick={() => choosing.run(restore)}>
          Restore from file
        </button>
      </div>
      {mode ? <PassphraseDialog mode={mode} onClose={() => setMode(null)} /> : null}
    </Card>
  );
}

export function SettingsPage() {
  return (
    <div>
      <PageHeader title="Settings" subtitle="App-level configuration — for agent connections and access, see Agents." />
      <div className="flex flex-col gap-6">
        <ConnectionPortCard />
        <FilesAndDataCard />
        <StartAtLoginCard />
        <UpdatesCard />
        <BackupRestoreCard />
        <SyncPanel />
      </div>
    </div>
  );
}
