// The access-request card (approve or deny what an agent asked for), the
// panel that lists every request and the banner that shows the first.
import { useQuery } from "@tanstack/react-query";
import { useId, useState } from "react";
import { Link } from "react-router";
import { Card } from "../components/Card";
import { Icon } from "../components/Icon";
import { useAction } from "../lib/actions";
import { errorText } from "../lib/api";
import { showToast } from "../lib/notifications";
import { queries } from "../lib/queries";
import { cleanAgentText, describeAccessRequest } from "../lib/text";
import type { AccessRequest } from "../lib/types";

export function AccessRequestCard({ request, compact = false }: { request: AccessRequest; compact?: boolean }) {
  const [domain, setDomain] = useState("");
  const approve = useAction("approveAccessRequest");
  const deny = useAction("denyAccessRequest");
  const domains = useQuery({ ...queries.factDomains(), enabled: request.needs_domain === true });
  const listId = useId();
  const agent = cleanAgentText(request.agent_id);
  const wants = describeAccessRequest(request);
  const busy = approve.isPending || deny.isPending;
  const needsDomain = request.needs_domain === true;
  const attempts = request.attempts ?? 1;

  const onApprove = () =>
    approve.mutate([request.id, needsDomain ? domain.trim() : null], {
      onSuccess: () => showToast(`Approved ${agent}.`, "success"),
      onError: (err) => showToast(`Couldn’t approve: ${errorText(err)}`, "error"),
    });
  const onDeny = () =>
    deny.mutate([request.id], {
      onSuccess: () => showToast("Denied. The agent stays refused and won’t notify you again about this.", "info"),
      onError: (err) => showToast(`Couldn’t deny: ${errorText(err)}`, "error"),
    });

  return (
    <div className="flex flex-wrap items-center gap-3" data-testid="access-request-card">
      <div className="min-w-0 flex-1 text-sm">
        <div className="break-words">
          <span className="font-semibold text-ink">“{agent}”</span>
          <span className="text-ink"> wants </span>
          <span className={wants.broad ? "font-semibold text-accent-orange" : "text-ink"}>{wants.text}</span>
        </div>
        {compact ? null : (
          <div className="text-xs text-ink-faint">
            asked {attempts} time{attempts === 1 ? "" : "s"}
            {request.tool ? ` · last tried ${request.tool}` : ""}
          </div>
        )}
      </div>
      {needsDomain ? (
        <>
          <input
            type="text"
            className="text-field w-48"
            placeholder="domain, e.g. career"
            aria-label="Fact domain to grant"
            list={listId}
            value={domain}
            onChange={(e) => setDomain(e.target.value)}
          />
          <datalist id={listId}>
            {(Array.isArray(domains.data) ? domains.data : []).map((d) => (
              <option key={d} value={d} />
            ))}
          </datalist>
        </>
      ) : null}
      <button type="button" className="btn-primary" disabled={busy || (needsDomain && domain.trim() === "")} onClick={onApprove}>
        Approve
      </button>
      <button type="button" className="btn-secondary" disabled={busy} onClick={onDeny}>
        Deny
      </button>
    </div>
  );
}

export function AccessRequestsPanel() {
  const { data, isError } = useQuery(queries.accessRequests());
  if (isError || !Array.isArray(data) || data.length === 0) return null;
  return (
    <Card accent="orange">
      <h2 className="mb-1 font-semibold text-accent-orange">Access requests ({data.length})</h2>
      <p className="mb-3 text-sm text-ink-muted">
        These agents asked for something they don’t have. Approving grants exactly what is listed, nothing more; denying keeps them refused and stops the notifications.
      </p>
      <div className="divide-y divide-border">
        {data.map((request) => (
          <div key={request.id} className="py-3 first:pt-0 last:pb-0">
            <AccessRequestCard request={request} />
          </div>
        ))}
      </div>
    </Card>
  );
}

export function AccessRequestBanner() {
  const { data, isError } = useQuery(queries.accessRequests());
  if (isError || !Array.isArray(data) || data.length === 0) return null;
  return (
    <div role="status" className="flex flex-wrap items-center gap-3 border-b border-accent-orange bg-accent-orange/10 px-4 py-2" data-testid="access-request-banner">
      <div className="min-w-0 flex-1">
        <AccessRequestCard key={data[0].id} request={data[0]} compact />
      </div>
      {data.length > 1 ? (
        <Link to="/agents" className="flex items-center gap-1 text-sm text-accent-orange hover:underline">
          +{data.length - 1} more <Icon name="arrowRight" size="sm" />
        </Link>
      ) : null}
    </div>
  );
}
