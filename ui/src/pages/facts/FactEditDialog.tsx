import { useState } from "react";
import { Modal } from "../../components/Modal";
import type { FactEdits } from "../../lib/types";
import { factEditProblem, parseExactValue, valueText, type Fact } from "./factList";

export function FactEditDialog({
  fact,
  disputeMode,
  saving,
  onSave,
  onClose,
}: {
  fact: Fact;
  disputeMode: boolean;
  saving: boolean;
  onSave: (edits: Required<FactEdits>) => void;
  onClose: () => void;
}) {
  const [statement, setStatement] = useState(fact.statement);
  const [rows, setRows] = useState(() => Object.entries(fact.fields).map(([name, value]) => ({ name, value: valueText(value) })));
  const [tags, setTags] = useState(fact.tags.join(", "));
  const problem = factEditProblem(statement, rows);
  const canSave = problem === null;
  const setRow = (i: number, patch: Partial<{ name: string; value: string }>) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  const save = () => {
    const fields: Record<string, unknown> = {};
    for (const row of rows) fields[row.name.trim()] = parseExactValue(row.name.trim(), row.value, fact.fields);
    onSave({
      statement: statement.trim(),
      fields,
      tags: tags
        .split(",")
        .map((t) => t.trim())
        .filter((t) => t !== ""),
    });
  };

  return (
    <Modal title="Edit fact" onClose={onClose}>
      <p className="mb-3 text-sm text-ink-faint">
        {`${fact.domain} · ${fact.kind}. Saving confirms the fact with these values${
          fact.status === "user_confirmed" ? " and bumps its version if the wording or fields changed" : ""
        }.`}
      </p>
      <label className="block text-sm font-semibold text-ink">
        Statement
        <textarea autoFocus className="text-field mt-1 min-h-[90px] w-full resize-y" value={statement} onChange={(e) => setStatement(e.target.value)} />
      </label>
      <div className="mt-3">
        <div className="text-sm font-semibold text-ink">Exact values</div>
        <p className="text-xs text-ink-faint">
          Dates, numbers, names and titles agents must copy exactly rather than reword. If you change one, update the statement above to match — they
          aren’t linked automatically.
        </p>
        {rows.map((row, i) => (
          <div key={i} className="mt-1 flex gap-2">
            <input className="text-field flex-1" placeholder="name (e.g. start)" value={row.name} onChange={(e) => setRow(i, { name: e.target.value })} />
            <input className="text-field flex-[2]" placeholder="value" value={row.value} onChange={(e) => setRow(i, { value: e.target.value })} />
            <button type="button" aria-label="Remove value" className="btn-secondary" onClick={() => setRows((rs) => rs.filter((_, j) => j !== i))}>
              ×
            </button>
          </div>
        ))}
        <button type="button" className="btn-secondary mt-2" onClick={() => setRows((rs) => [...rs, { name: "", value: "" }])}>
          + Add value
        </button>
      </div>
      <label className="mt-3 block text-sm font-semibold text-ink">
        Tags
        <input className="text-field mt-1 w-full" placeholder="comma separated, e.g. leadership, rust" value={tags} onChange={(e) => setTags(e.target.value)} />
      </label>
      {problem ? (
        <p role="status" className="mt-3 text-sm text-accent-orange">
          {problem}
        </p>
      ) : null}
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" className="btn-secondary" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn-primary" disabled={!canSave || saving} onClick={save}>
          {saving ? "Saving…" : disputeMode ? "Save & keep this version" : "Save & confirm"}
        </button>
      </div>
    </Modal>
  );
}
