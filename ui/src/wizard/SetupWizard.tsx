// First-run setup: offers the vault the back end remembers, explains what
// the two folders are for and takes them.
import { useEffect, useState } from "react";
import { dialogs } from "../shell/adapter";
import { api } from "../lib/api";
import { databaseFilePath, samePath } from "../lib/savedSettings";
import { configurePaths, pathsFailure } from "../lib/startup";
import { useStore } from "../lib/store";
import type { LastKnownConfig } from "../lib/types";

/** The question to ask before a new vault replaces the remembered one, or null when none is needed. */
export function replaceVaultQuestion(known: LastKnownConfig | null, databaseField: string): string | null {
  if (!known || known.db_exists !== true) return null;
  const chosen = databaseFilePath(databaseField);
  if (samePath(chosen, known.db_path)) return null;
  return [
    "You already have a vault at:",
    known.db_path,
    `Setting up a new one at ${chosen} means Rodazavur Adure stops using it. Nothing is deleted, and you can switch back any time from Settings → Change File Paths.`,
    "Start a new, empty vault?",
  ].join("\n\n");
}

function FoundVault({ known, onDismiss }: { known: LastKnownConfig; onDismiss: () => void }) {
  const [restoring, setRestoring] = useState(false);
  const exists = known.db_exists === true;
  return (
    <div className="mb-4 rounded-lg border border-accent-green/50 bg-found-vault p-4" data-testid="found-vault">
      <h2 className="mb-1 font-semibold text-accent-green">Found your existing files</h2>
      <p className="mb-3 text-sm text-ink">
        Rodazavur Adure remembers a previously configured files folder at <code className="font-mono">{known.watch_path}</code> and a database at{" "}
        <code className="font-mono">{known.db_path}</code>
        {exists ? "" : " (that database file was not found)"}
        {". "}
        {exists
          ? "Restore it to pick up right where you left off — nothing needs to be re-indexed."
          : "Restoring will reuse that files folder and build a fresh index for it."}
      </p>
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          className="btn-primary"
          disabled={restoring}
          onClick={() => {
            setRestoring(true);
            void configurePaths(known.db_path, known.watch_path).catch(() => setRestoring(false));
          }}
        >
          {restoring ? "Restoring…" : "Restore these files"}
        </button>
        <button type="button" className="btn-secondary" disabled={restoring} onClick={onDismiss}>
          Set up a new files folder instead
        </button>
      </div>
    </div>
  );
}

function Welcome({ onContinue }: { onContinue: () => void }) {
  return (
    <div className="rounded-lg border border-border bg-surface p-6">
      <h2 className="mb-2 text-lg font-semibold text-ink">What Rodazavur Adure does</h2>
      <p className="mb-4 text-sm text-ink-muted">
        Rodazavur Adure watches a folder of your documents, indexes them for search, and makes them — plus a knowledge graph and a timeline — available to AI
        tools like Claude Desktop or Cursor. Connected AI tools can read your files and add new notes and connections back into them.
      </p>
      <h3 className="mb-2 font-semibold text-accent-blue">To get started, Rodazavur Adure needs two folders:</h3>
      <ul className="mb-5 list-disc space-y-1 pl-5 text-sm text-ink-muted">
        <li>
          <strong>A files folder</strong> — the documents/notes you want indexed and made available to AI tools. It's watched continuously; anything you
          drop in is indexed automatically.
        </li>
        <li>
          <strong>A database folder</strong> — where Rodazavur Adure stores its local search index and knowledge graph. This never leaves your machine.
        </li>
      </ul>
      <button type="button" className="btn-primary w-full" onClick={onContinue}>
        Continue
      </button>
    </div>
  );
}

function PathField({ id, label, placeholder, value, onChange }: { id: string; label: string; placeholder: string; value: string; onChange: (v: string) => void }) {
  return (
    <div className="mb-4">
      <label htmlFor={id} className="mb-1 block text-sm text-ink">
        {label}
      </label>
      <div className="flex gap-2">
        <input id={id} type="text" className="text-field" placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
        <button
          type="button"
          className="btn-secondary"
          onClick={async () => {
            try {
              const chosen = await api.browseFolder();
              if (chosen) onChange(chosen);
            } catch (err) {
              console.error("Folder picker failed:", err);
            }
          }}
        >
          Browse
        </button>
      </div>
    </div>
  );
}

function Paths({ known }: { known: LastKnownConfig | null }) {
  const [dbField, setDbField] = useState("");
  const [watchField, setWatchField] = useState("");
  const [saving, setSaving] = useState(false);
  const failure = useStore(pathsFailure);
  const blank = dbField.trim() === "" || watchField.trim() === "";

  const save = async () => {
    const question = replaceVaultQuestion(known, dbField);
    if (question !== null) {
      let yes = false;
      try {
        yes = await dialogs.ask({ title: "You already have a vault", message: question, kind: "warning", okLabel: "Yes", cancelLabel: "No" });
      } catch (err) {
        console.error("Question dialog failed:", err);
      }
      if (!yes) return;
    }
    setSaving(true);
    try {
      await configurePaths(dbField.trim(), watchField.trim());
    } catch {
      setSaving(false); // the reason is shown under the fields
    }
  };

  return (
    <div className="rounded-lg border border-border bg-surface p-6">
      <h2 className="mb-4 text-lg font-semibold text-ink">Configure system paths</h2>
      <PathField id="db-folder" label="Database folder" placeholder="~/.local/share/RodazavurAdure" value={dbField} onChange={setDbField} />
      <PathField
        id="watch-folder"
        label="Files folder to watch (documents/notes)"
        placeholder="~/Documents/Notes"
        value={watchField}
        onChange={setWatchField}
      />
      {failure ? (
        <p role="alert" className="mb-3 text-sm text-accent-red">
          {failure}
        </p>
      ) : null}
      <button type="button" className="btn-primary w-full" disabled={blank || saving} onClick={() => void save()}>
        {saving ? "Starting engine…" : "Save & Initialize Engine"}
      </button>
      <p className="mt-4 text-xs text-ink-faint">
        After this, Rodazavur Adure starts indexing your files folder and starts listening for AI tools to connect. The next screen (<strong>Connect Agents</strong>)
        gives you copy-paste configs for Claude Desktop, Cursor, and other AI tools — and the minimum content to add is just one document, or one
        agent-written note.
      </p>
    </div>
  );
}

export function SetupWizard() {
  const [step, setStep] = useState<"welcome" | "paths">("welcome");
  const [known, setKnown] = useState<LastKnownConfig | null>(null);
  const [panelShown, setPanelShown] = useState(true);
  useEffect(() => {
    let live = true;
    api
      .getLastKnownConfig()
      .then((config) => {
        if (live) setKnown(config ?? null);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="flex min-h-full items-center justify-center bg-base px-4 py-10">
      <div className="w-full max-w-[36rem]">
        <h1 className="text-[1.875rem] font-bold text-accent-blue">Rodazavur Adure</h1>
        <p className="mb-6 text-ink-faint">A local library of your files that connected AI tools can search and add to.</p>
        {known && panelShown ? <FoundVault known={known} onDismiss={() => setPanelShown(false)} /> : null}
        {step === "welcome" ? <Welcome onContinue={() => setStep("paths")} /> : <Paths known={known} />}
      </div>
    </div>
  );
}
