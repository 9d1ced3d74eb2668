import type { ReactNode } from "react";

export function Modal({ title, headerActions, onClose, children }: { title: ReactNode; headerActions?: ReactNode; onClose: () => void; children: ReactNode }) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/75 p-4 backdrop-blur-sm" onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        className="flex max-h-[85vh] w-full max-w-[48rem] flex-col rounded-lg border border-border bg-surface-alt shadow-2xl"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-center justify-between gap-3 border-b border-border px-5 py-3">
          <h2 className="min-w-0 truncate text-lg font-bold text-accent-blue">{title}</h2>
          <div className="flex items-center gap-2">
            {headerActions}
            <button type="button" aria-label="Close" className="px-2 text-xl text-ink-muted hover:text-ink" onClick={onClose}>
              ×
            </button>
          </div>
        </div>
        <div className="overflow-y-auto px-5 py-4">{children}</div>
      </div>
    </div>
  );
}
