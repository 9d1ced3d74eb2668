import type { ReactNode } from "react";
import { showToast } from "../lib/notifications";

/**
 * A code or token shown for the user to copy once, with Copy (a toast says it
 * worked) and Dismiss. A long code scrolls on one line with the buttons below;
 * a short one wraps beside them.
 */
export function CodeBox({
  code,
  copiedText,
  onDismiss,
  testId,
  scroll = false,
  className = "",
  children,
}: {
  code: string;
  copiedText: string;
  onDismiss: () => void;
  testId: string;
  scroll?: boolean;
  className?: string;
  children: ReactNode;
}) {
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
      showToast(copiedText, "success");
    } catch {
      // the code stays on screen to copy by hand
    }
  };
  const buttons = (
    <>
      <button type="button" className="btn-secondary" onClick={() => void copy()}>
        Copy
      </button>
      <button type="button" className="btn-secondary" onClick={onDismiss}>
        Dismiss
      </button>
    </>
  );
  return (
    <div className={`rounded-md border border-amber-500/60 bg-amber-500/10 p-3 text-sm ${className}`.trim()} data-testid={testId}>
      <p className="mb-2">{children}</p>
      {scroll ? (
        <>
          <div className="overflow-x-auto whitespace-nowrap font-mono">{code}</div>
          <div className="mt-2 flex gap-2">{buttons}</div>
        </>
      ) : (
        <div className="flex flex-wrap items-center gap-2">
          <span className="break-all font-mono">{code}</span>
          {buttons}
        </div>
      )}
    </div>
  );
}
