// The retirement status, the update check and the application's version:
// read at load and on timers, whether or not the window is set up.
import { appVersion as shellAppVersion } from "../shell/adapter";
import { checkForUpdate, errorText, getRetirementStatus, openExternalUrl } from "./api";
import { pushNotification } from "./notifications";
import { createStore } from "./store";
import type { RetirementStatus, UpdateInfo } from "./types";

// The product's download page; the address is ours to choose.
export const DOWNLOAD_PAGE_URL = "https://rodazavur.example.com/rodazavur-adure/download/";

export type UpdateCheckState =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "done"; checkedAt: string }
  | { state: "failed"; checkedAt: string; reason: string };

export const retirementStatus = createStore<RetirementStatus | null>(null);
export const updateInfo = createStore<UpdateInfo | null>(null);
export const updateCheckState = createStore<UpdateCheckState>({ state: "idle" });
export const appVersion = createStore<string | null>(null);

export const isRetired = (status: RetirementStatus | null = retirementStatus.get()) => Boolean(status?.retired);

export async function refreshRetirementStatus(): Promise<RetirementStatus | null> {
  try {
    const status = await getRetirementStatus();
    retirementStatus.set(status);
    return status;
  } catch {
    return retirementStatus.get();
  }
}

let announcedVersion: string | null = null;

export async function checkForUpdates(): Promise<void> {
  if (updateCheckState.get().state === "checking") return;
  updateCheckState.set({ state: "checking" });
  try {
    const result = await checkForUpdate();
    updateInfo.set(result);
    updateCheckState.set({ state: "done", checkedAt: new Date().toISOString() });
    if (result.available && result.latest_version && result.latest_version !== announcedVersion) {
      announcedVersion = result.latest_version;
      pushNotification({
        group: "system",
        title: `Update available: v${result.latest_version}`,
        detail: `You're on v${result.current_version} — see the sidebar to download.`,
      });
    }
  } catch (err) {
    updateCheckState.set({ state: "failed", checkedAt: new Date().toISOString(), reason: errorText(err) });
  }
}

function openQuietly(url: string | null | undefined): void {
  if (url) openExternalUrl(url).catch(() => undefined);
}

export function openUpdateDownload(): void {
  const info = updateInfo.get();
  openQuietly(info?.download_url || info?.release_url);
}

export function openDownloadPage(): void {
  const info = updateInfo.get();
  openQuietly(info?.download_url || info?.release_url || DOWNLOAD_PAGE_URL);
}

let started = false;

/** Starts the load-time reads and the hourly / six-hourly timers, once per window. */
export function startBackgroundTimers(): void {
  if (started) return;
  started = true;
  void refreshRetirementStatus();
  void checkForUpdates();
  shellAppVersion()
    .then((version) => appVersion.set(version))
    .catch(() => undefined);
  setInterval(() => void refreshRetirementStatus(), 3_600_000);
  setInterval(() => void checkForUpdates(), 21_600_000);
}
