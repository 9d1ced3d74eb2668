import { dismissToast, toasts, type Toast } from "../lib/notifications";
import { useStore } from "../lib/store";

const kindStyle: Record<Toast["kind"], { border: string; text: string }> = {
  success: { border: "border-accent-green/50", text: "text-accent-green" },
  error: { border: "border-accent-red/50", text: "text-accent-red" },
  info: { border: "border-accent-blue/50", text: "text-accent-blue" },
};

export function ToastStack() {
  const list = useStore(toasts);
  return (
    <div className="pointer-events-none fixed bottom-4 right-4 z-[60] flex flex-col gap-2" aria-live="polite">
      {list.map((toast) => {
        const style = kindStyle[toast.kind];
        return (
          <div
            key={toast.id}
            role={toast.kind === "error" ? "alert" : "status"}
            data-kind={toast.kind}
            className={`pointer-events-auto flex max-w-[24rem] items-start gap-3 rounded-md border bg-surface-alt px-4 py-3 shadow-lg ${style.border}`}
          >
            <div className="min-w-0 flex-1 text-sm text-ink">
              <span className="break-words">{toast.message}</span>
              {toast.action ? (
                <button
                  type="button"
                  className={`ml-2 underline ${style.text}`}
                  onClick={() => {
                    toast.action?.onClick();
                    dismissToast(toast.id);
                  }}
                >
                  {toast.action.label}
                </button>
              ) : null}
            </div>
            <button type="button" aria-label="Dismiss" className="text-ink-muted hover:text-ink" onClick={() => dismissToast(toast.id)}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}
