import { appState } from "../lib/appState";
import { useStore } from "../lib/store";
import { AppLogo } from "./AppLogo";

export function Splash() {
  const { loadingStep } = useStore(appState);
  return (
    <div
      className="fixed inset-0 z-[100] flex flex-col items-center justify-center gap-3"
      style={{ background: "linear-gradient(135deg, var(--color-base), var(--color-surface-alt), var(--color-surface))" }}
    >
      <AppLogo size={64} className="drop-shadow-[0_0_20px_rgba(79,195,247,0.3)]" />
      <h1 className="text-[2.25rem] font-bold text-accent-blue [text-shadow:0_0_20px_rgba(79,195,247,0.3)]">Rodazavur Adure</h1>
      <p className="text-ink-faint">Personal Memory Engine</p>
      <div className="h-12 w-12 animate-spin rounded-full border-4 border-border border-t-accent-blue" role="progressbar" aria-label="Loading" />
      <p className="text-sm text-ink-muted" data-testid="loading-step">
        {loadingStep}
      </p>
    </div>
  );
}
