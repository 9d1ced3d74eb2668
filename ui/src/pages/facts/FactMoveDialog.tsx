import { useState } from "react";
import { Modal } from "../../components/Modal";
import { domainsOf, moveExplanation, normalizeFactLabel, validFactLabel, type Fact } from "./factList";

export function FactMoveDialog({
  fact,
  facts,
  moving,
  onMove,
  onClose,
}: {
  fact: Fact;
  facts: Fact[];
  moving: boolean;
  onMove: (domain: string, kind: string) => void;
  onClose: () => void;
}) {
  const [domainText, setDomainText] = useState(fact.domain);
  const [kindText, setKindText] = useState(fact.kind);
  const domain = normalizeFactLabel(domainText);
  const kind = normalizeFactLabel(kindText);
  const valid = validFactLabel(domain) && validFactLabel(kind);
  const changed = domain !== fact.domain || kind !== fact.kind;
  const kinds = [...new Set(facts.filter((f) => f.domain === domain).map((f) => f.kind))].sort();

  return (
    <Modal title="Move fact" onClose={onClose}>
      <p className="mb-3 text-sm text-ink">{fact.statement}</p>
      <div className="grid grid-cols-2 gap-3">
        <label className="text-sm font-semibold text-ink">
          Domain
          <input autoFocus className="text-field mt-1 w-full" list="fact-move-domains" value={domainText} onChange={(e) => setDomainText(e.target.value)} />
        </label>
        <label className="text-sm font-semibold text-ink">
          Kind
          <input className="text-field mt-1 w-full" list="fact-move-kinds" value={kindText} onChange={(e) => setKindText(e.target.value)} />
        </label>
      </div>
      <datalist id="fact-move-domains">
        {domainsOf(facts).map((d) => (
          <option key={d} value={d} />
        ))}
      </datalist>
      <datalist id="fact-move-kinds">
        {kinds.map((k) => (
          <option key={k} value={k} />
        ))}
      </datalist>
      {!valid ? <p className="mt-2 text-sm text-accent-orange">Use letters, digits, “_” or “-” (up to 40 characters).</p> : null}
      {valid && domain !== fact.domain
        ? moveExplanation(fact, facts, domain).map((line) => (
            <p key={line} className="mt-2 text-sm text-ink-muted">
              {line}
            </p>
          ))
        : null}
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" className="btn-secondary" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn-primary" disabled={!valid || !changed || moving} onClick={() => onMove(domain, kind)}>
          {moving ? "Moving…" : "Move"}
        </button>
      </div>
    </Modal>
  );
}
