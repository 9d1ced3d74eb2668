// The facts file: export it to the user's editor, then preview and import
// exactly the plan that was previewed (named by its digest).
import { useState } from "react";
import { Modal } from "../../components/Modal";
import { runAction } from "../../lib/actions";
import { api, errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import {
  actionLabel,
  actionStyle,
  exportToast,
  exportWarning,
  importCount,
  importLabel,
  previewLine,
  resultLine,
  type ExportResult,
  type ImportResult,
  type Preview,
} from "./factsFile";

export function FactsFileDialog({ onClose }: { onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [warning, setWarning] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  const guarded = async (step: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await step();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const runExport = (force: boolean) =>
    guarded(async () => {
      const answer = (await api.factsFileExport(force)) as ExportResult | null;
      const warned = exportWarning(answer);
      if (warned !== null) {
        setWarning(warned);
        return;
      }
      setWarning(null);
      await api.factsFileOpen();
      showToast(exportToast(answer), "success");
    });
  const runPreview = () =>
    guarded(async () => {
      setResult(null);
      setWarning(null);
      setPreview((await api.factsFilePreview()) as Preview);
    });
  const runImport = (digest: string) =>
    guarded(async () => {
      setResult((await runAction("factsFileApply", digest)) as ImportResult);
      setPreview(null);
    });

  let body;
  if (preview) {
    const items = preview.items ?? [];
    const count = importCount(preview.summary);
    body = (
      <>
        <p className="text-sm text-ink" data-testid="preview-line">
          {previewLine(preview.summary)}
        </p>
        {preview.note ? <p className="mt-1 text-xs text-ink-faint">{preview.note}</p> : null}
        <div className="mt-3 max-h-[20rem] space-y-2 overflow-y-auto">
          {items.length === 0 ? (
            <p className="text-sm italic text-ink-faint">Nothing to import — the file matches your facts.</p>
          ) : (
            items.map((item, i) => (
              <div key={i} className="rounded-md border border-border bg-base p-2 text-sm" data-testid="preview-item">
                <div className="flex flex-wrap items-center gap-2">
                  <span className={`badge ${actionStyle(item.action)}`}>{actionLabel(item.action)}</span>
                  <span className="text-ink">{item.label}</span>
                  <span className="text-xs text-ink-faint">line {item.line}</span>
                </div>
                {item.changes && item.changes.length > 0 ? (
                  <ul className="ml-5 mt-1 list-disc text-xs text-ink-muted">
                    {item.changes.map((change, j) => (
                      <li key={j}>{change}</li>
                    ))}
                  </ul>
                ) : null}
                {item.note ? <p className="mt-1 text-xs text-ink-faint">{item.note}</p> : null}
              </div>
            ))
          )}
        </div>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => setPreview(null)}>
            Back
          </button>
          <button type="button" className="btn-primary" disabled={busy || count === 0} onClick={() => void runImport(preview.digest)}>
            {busy ? "Importing…" : importLabel(preview.summary)}
          </button>
        </div>
      </>
    );
  } else if (result) {
    const failed = result.failed ?? [];
    body = (
      <>
        <p className="text-sm text-ink">{resultLine(result)}</p>
        {failed.length > 0 ? (
          <ul className="ml-5 mt-2 list-disc text-sm text-accent-red">
            {failed.map((f, i) => (
              <li key={i}>{`${f.label} (line ${f.line}): ${f.error}`}</li>
            ))}
          </ul>
        ) : null}
        <p className="mt-2 text-sm text-ink-muted">
          {result.refreshed_file
            ? "The file was refreshed from your facts."
            : "The file was left exactly as you wrote it so you can fix the blocks that weren’t applied, then import again."}
        </p>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="btn-secondary" onClick={() => setResult(null)}>
            Back
          </button>
          <button type="button" className="btn-primary" onClick={onClose}>
            Done
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <p className="text-sm text-ink">
          A readable, editable copy of your facts: change a fact’s wording, exact values, tags, kind or domain in any text editor, or write a new fact by
          hand. Nothing is read back until you import it here, and editing a fact never approves it.
        </p>
        <p className="mt-2 text-sm text-ink-faint">
          The file is kept in a private folder, not in your vault, so it isn’t searchable by agents (it holds every domain, including facts still awaiting
          review).
        </p>
        {warning !== null ? (
          <div className="mt-3 rounded-md border border-accent-orange/60 bg-base p-3 text-sm" data-testid="export-warning">
            <p className="text-accent-orange">{warning}</p>
            <div className="mt-2 flex flex-wrap gap-2">
              <button type="button" className="btn-secondary" disabled={busy} onClick={() => void runPreview()}>
                Review those edits
              </button>
              <button type="button" className="btn-secondary" disabled={busy} onClick={() => void runExport(true)}>
                Discard them and export fresh
              </button>
            </div>
          </div>
        ) : null}
        <div className="mt-4 flex flex-wrap justify-end gap-2">
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void runExport(false)}>
            Export &amp; open in editor
          </button>
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => void runPreview()}>
            Import changes…
          </button>
        </div>
      </>
    );
  }

  return (
    <Modal title="Facts file" onClose={onClose}>
      {body}
      {error !== null ? (
        <p className="mt-3 text-sm text-accent-red" role="alert">
          {error}
        </p>
      ) : null}
    </Modal>
  );
}
