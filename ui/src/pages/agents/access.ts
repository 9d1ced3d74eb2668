// Rules of the Access tab that do not need a view.

export interface AgentScopeRow {
  agent_id: string;
  profile_scope: boolean;
  communication_scope: boolean;
  full_rw_scope: boolean;
  auto_granted: boolean;
  token_protected: boolean;
  last_seen_ip: string | null;
  last_seen_at: string | null;
  fact_domains: string[];
  granted_at: string;
}

export interface AgentToken {
  token_id: string;
  agent_id: string;
  label: string | null;
  created_at: string;
  last_used_at: string | null;
  revoked_at: string | null;
}

export const ALL_DOMAINS = "*";

/** A row nothing has been granted to, not even automatically. */
export const isPendingApproval = (row: AgentScopeRow) =>
  !row.auto_granted && !row.profile_scope && !row.communication_scope && !row.full_rw_scope;

/** The domain list after adding the typed text, or null when nothing is to be sent. */
export function withAddedDomain(granted: readonly string[], typed: string): string[] | null {
  const domain = typed.trim();
  if (domain === "") return null;
  if (granted.some((d) => d.toLowerCase() === domain.toLowerCase())) return null;
  return [...granted, domain];
}

/** The suggestion list's element id for an agent: only letters, digits, "_" and "-" survive. */
export const domainListId = (agentId: string) => `fact-domains-${agentId.replace(/[^A-Za-z0-9_-]/g, "_")}`;

export const activeTokens = (tokens: readonly AgentToken[]) => tokens.filter((t) => !t.revoked_at);
