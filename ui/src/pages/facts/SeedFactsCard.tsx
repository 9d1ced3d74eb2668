import { useState } from "react";
import { Card } from "../../components/Card";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { seedDomains, seedFactsRequest } from "./factList";

export function SeedFactsCard({ onHide }: { onHide?: () => void }) {
  const [domain, setDomain] = useState<string>("career");
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(seedFactsRequest(domain));
      showToast("Request copied — paste it to your connected agent.", "success");
    } catch (err) {
      showToast(`Couldn’t copy: ${errorText(err)}`, "error");
    }
  };
  return (
    <Card accent="blue" className="mb-4">
      <div className="flex items-start justify-between gap-2">
        <h2 className="font-bold text-ink">Seed your facts from your documents</h2>
        {onHide ? (
          <button type="button" aria-label="Hide" className="px-2 text-xl text-ink-muted hover:text-ink" onClick={onHide}>
            ×
          </button>
        ) : null}
      </div>
      <p className="mt-1 text-sm text-ink-muted">
        A one-time setup. A connected agent reads your original documents and proposes facts; you approve each one here. After that, résumés, forms and
        summaries are built from the approved facts instead of from earlier generated copies.
      </p>
      <ol className="ml-5 mt-2 list-decimal text-sm text-ink-muted">
        <li>Pick what to seed and copy the request below.</li>
        <li>Paste it to an agent connected to Rodazavur Adure (Agents page → Connect).</li>
        <li>Proposals appear under Pending review as the agent works. Confirm, edit, or reject each one — agents can’t approve their own.</li>
      </ol>
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <select aria-label="Domain to seed" className="text-field w-auto" value={domain} onChange={(e) => setDomain(e.target.value)}>
          {seedDomains.map((d) => (
            <option key={d} value={d}>
              {d}
            </option>
          ))}
        </select>
        <button type="button" className="btn-primary" onClick={() => void copy()}>
          Copy request for my agent
        </button>
      </div>
      {domain !== "career" ? (
        <p className="mt-2 text-sm text-accent-orange">
          This domain can hold sensitive details. The agent is told to stay with documents clearly about it, but you decide what gets confirmed.
        </p>
      ) : null}
    </Card>
  );
}
