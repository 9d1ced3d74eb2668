// At most one status banner under the header: retired, then a security
// update, then an approaching expiry.
import { Link } from "react-router";
import { Icon } from "../components/Icon";
import { useStore } from "../lib/store";
import type { RetirementStatus, UpdateInfo } from "../lib/types";
import { openDownloadPage, retirementStatus, updateInfo } from "../lib/updates";

export type StatusBannerKind = "retired" | "critical" | "security" | "expiry" | null;

export function chooseStatusBanner(retirement: RetirementStatus | null, update: UpdateInfo | null): StatusBannerKind {
  if (retirement?.retired) return "retired";
  if (update?.available === true && update.severity !== "info") return update.severity === "critical" ? "critical" : "security";
  if (retirement?.expiry_warning === true) return "expiry";
  return null;
}

const red = "border-accent-red bg-alert-bg text-alert-ink";
const orange = "border-accent-orange bg-warn-bg text-warn-ink";

export function StatusBanners() {
  const retirement = useStore(retirementStatus);
  const update = useStore(updateInfo);
  const kind = chooseStatusBanner(retirement, update);
  if (kind === null) return null;
  if (kind === "retired")
    return (
      <div role="alert" className={`flex flex-wrap items-center gap-3 border-b px-4 py-3 text-sm ${red}`}>
        <Icon name="warning" size="md" />
        <p className="min-w-0 flex-1">
          <strong>This version of Rodazavur Adure has been retired.</strong> {retirement?.retired?.message}{" "}
          The AI tool connector and device sync are turned off until you update. Your files and data are untouched, and backup still works.
        </p>
        <button type="button" className="btn-primary" onClick={openDownloadPage}>
          Download the latest version
        </button>
      </div>
    );
  if (kind === "critical" || kind === "security") {
    const words = kind === "critical" ? "A critical security update is available" : "A security update is available";
    return (
      <div role="status" className={`flex flex-wrap items-center gap-3 border-b px-4 py-3 text-sm ${kind === "critical" ? red : orange}`}>
        <Icon name="warning" size="md" />
        <p className="min-w-0 flex-1">
          <strong>
            {words}: v{update?.latest_version}.
          </strong>{" "}
          {update?.message || "Update soon."}
        </p>
        <button type="button" className="btn-primary" onClick={openDownloadPage}>
          Download v{update?.latest_version}
        </button>
      </div>
    );
  }
  return (
    <div role="status" className={`flex flex-wrap items-center gap-3 border-b px-4 py-3 text-sm ${orange}`}>
      <Icon name="warning" size="md" />
      <p className="min-w-0 flex-1">
        <strong>This version expires on {retirement?.expires_on}</strong> ({retirement?.days_left} days from now). After that the AI tool connector
        and device sync turn off until you update. Your files and data are never touched.
      </p>
      <Link to="/settings" className="btn-secondary">
        Check for updates
      </Link>
    </div>
  );
}
