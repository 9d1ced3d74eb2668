// The user's chosen paths and connector port, kept in the web view's local
// storage so they survive restarts.

export const DB_PATH_KEY = "vellumark_db_path";
export const WATCH_PATH_KEY = "vellumark_watch_path";
export const MCP_PORT_KEY = "vellumark_mcp_port";
export const DEFAULT_MCP_PORT = 3001;

function read(key: string): string {
  try {
    return localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

export function readSavedPaths(): { dbPath: string; watchPath: string; saved: boolean } {
  const dbPath = read(DB_PATH_KEY);
  const watchPath = read(WATCH_PATH_KEY);
  return { dbPath, watchPath, saved: dbPath !== "" && watchPath !== "" };
}

export function savePaths(dbPath: string, watchPath: string): void {
  localStorage.setItem(DB_PATH_KEY, dbPath);
  localStorage.setItem(WATCH_PATH_KEY, watchPath);
}

/** Leading decimal digits count; anything outside 1024..65535 gives the default. */
export function parsePort(text: string | null | undefined): number {
  const digits = /^\d+/.exec(text ?? "");
  if (!digits) return DEFAULT_MCP_PORT;
  const port = Number(digits[0]);
  return port >= 1024 && port <= 65535 ? port : DEFAULT_MCP_PORT;
}

export function readSavedPort(): number {
  return parsePort(read(MCP_PORT_KEY));
}

export function savePort(port: number): void {
  localStorage.setItem(MCP_PORT_KEY, String(port));
}

/** The database file a chosen folder (or file) stands for. */
export function databaseFilePath(path: string): string {
  if (path.endsWith(".db") || path.endsWith(".sqlite")) return path;
  return `${path.replace(/[/\\]+$/, "")}/memory.db`;
}

/** Whether two paths name the same file: slashes unified, trailing ones dropped, case ignored. */
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
  return norm(a) === norm(b);
}
