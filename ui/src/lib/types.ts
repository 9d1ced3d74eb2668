// Shapes of the back end's answers, as far as the interface reads them.
// Keys stay snake_case as the back end builds them.

export interface LastKnownConfig {
  db_path: string;
  watch_path: string;
  mcp_port?: number | null;
  mcp_enabled?: boolean | null;
  mcp_lan_access?: boolean | null;
  db_exists?: boolean;
}

export interface FileChunk {
  chunk_id: string;
  content: string;
  created_at: string;
}

export interface AccessRequest {
  id: string;
  agent_id: string;
  kind?: string | null;
  target?: string | null;
  tool?: string | null;
  attempts?: number;
  needs_domain?: boolean;
}

export interface RetirementStatus {
  retired?: { reason?: string; message?: string } | null;
  expires_on?: string | null;
  days_left?: number | null;
  expiry_warning?: boolean;
}

export interface UpdateInfo {
  available: boolean;
  current_version?: string;
  latest_version?: string;
  release_notes?: string | null;
  release_url?: string | null;
  download_url?: string | null;
  severity?: "critical" | "recommended" | "info" | string;
  message?: string | null;
}

export interface TasksPage {
  tasks: Array<Record<string, unknown>>;
  total: number;
  limit: number;
  offset: number;
}

/** A task as the pages hold it, with the stored field names. */
export interface TaskFields {
  title: string;
  description?: string | null;
  due_date?: string | null;
  priority?: string | null;
  category?: string | null;
  start_at?: string | null;
  end_at?: string | null;
  all_day?: boolean | null;
  location?: string | null;
  recurrence_rule?: string | null;
}

export interface FactRecord {
  id: string;
  status: string;
  [key: string]: unknown;
}

export interface FactEdits {
  statement?: string;
  fields?: unknown;
  tags?: string[];
}

export type SearchHit = Record<string, unknown>;

/** The window's search: the hits (or one notice when none), how many were found in all, and whether there may be more. */
export interface SearchAnswer {
  hits: SearchHit[];
  found: number;
  at_least: boolean;
}
