// Page tests: the built files served on 127.0.0.1 with the shell's content
// security policy, Debian's chromium driven by playwright-core, and the fake
// shell installed before any script of the page runs.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import type { AddressInfo } from "node:net";
import { chromium, type Browser, type Page } from "playwright-core";
import { installFakeShell, type FakeFixtures, type FakeShellControl } from "../support/fakeShell";

const uiDir = path.resolve(__dirname, "../..");
const distDir = path.join(uiDir, "dist");
export const artifactsDir = path.join(uiDir, "test-artifacts");

// The policy the desktop shell serves the page with.
const CSP =
  "default-src 'self'; connect-src 'self' http://127.0.0.1:3001 http://localhost:3001; script-src 'self'; " +
  "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:;";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export interface Served {
  url: string;
  close(): Promise<void>;
}

export async function serveDist(): Promise<Served> {
  if (!fs.existsSync(path.join(distDir, "index.html"))) throw new Error("ui/dist is missing: run `npm run build` first");
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = path.normalize(path.join(distDir, urlPath === "/" ? "index.html" : urlPath));
    if (!file.startsWith(distDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    let body: Buffer | string = fs.readFileSync(file);
    if (file.endsWith("index.html")) body = body.toString("utf8").replace("__CONTENT_SECURITY_POLICY__", CSP);
    res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream", "Content-Security-Policy": CSP });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(() => resolve())) };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    headless: true,
  });
}

export type Health = "healthy" | "off" | "none";

export interface OpenOptions {
  fixtures?: FakeFixtures;
  saved?: Record<string, string>;
  /** What the back end's probe of the connector's health route finds, on any port. */
  health?: Health;
  hash?: string;
  width?: number;
}

export interface AppPage {
  page: Page;
  errors: string[];
  calls(): Promise<FakeShellControl["calls"]>;
  names(): Promise<string[]>;
  set(cmd: string, answer: FakeFixtures[string]): Promise<void>;
  emit(name: string, payload: unknown): Promise<void>;
  shot(name: string): Promise<void>;
}

export async function openApp(browser: Browser, served: Served, options: OpenOptions = {}): Promise<AppPage> {
  const context = await browser.newContext({ viewport: { width: options.width ?? 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  const errors: string[] = [];
  page.on("pageerror", (err) => errors.push(err.message));
  page.on("console", (msg) => {
    if (msg.type() === "error" && /Content Security Policy|Refused to/.test(msg.text())) errors.push(msg.text());
  });
  // The real window's web view refuses the page's own plain-HTTP loads of
  // the connector, so none may be needed: health is the back end's answer.
  await page.route("**/health", (route) => route.abort("connectionrefused"));
  const health = options.health ?? "none";
  if (options.saved) {
    // Local storage of the page's origin, filled before the page first loads.
    await page.goto(`${served.url}/favicon.svg`);
    await page.evaluate((saved) => {
      for (const [k, v] of Object.entries(saved)) localStorage.setItem(k, v);
    }, options.saved);
  }
  await page.addInitScript(installFakeShell, { probe_mcp_health: ok(health === "healthy"), ...options.fixtures });
  await page.goto(`${served.url}/index.html${options.hash ?? ""}`);
  type W = { __fakeShell: FakeShellControl };
  return {
    page,
    errors,
    calls: () => page.evaluate(() => (window as unknown as W).__fakeShell.calls),
    names: () => page.evaluate(() => (window as unknown as W).__fakeShell.names()),
    set: (cmd, answer) => page.evaluate(([c, a]) => (window as unknown as W).__fakeShell.set(c, a), [cmd, answer] as const),
    emit: (name, payload) => page.evaluate(([n, p]) => (window as unknown as W).__fakeShell.emit(n, p), [name, payload] as const),
    shot: async (name) => {
      fs.mkdirSync(artifactsDir, { recursive: true });
      await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
    },
  };
}

export const ok = (value: unknown = null) => ({ ok: true, value });
export const fail = (value: string) => ({ ok: false, value });

export const savedVault = { vellumark_db_path: "/home/me/.vault/", vellumark_watch_path: "/home/me/Notes" };
