// A header icon button with a panel under it; a click anywhere outside the
// button and the panel closes it (so opening another menu closes this one).
import { useEffect, useRef, useState, type ReactNode } from "react";

export function HeaderPopover({
  label,
  tooltip,
  stateClass,
  icon,
  onOpen,
  children,
}: {
  label: string;
  tooltip?: string;
  stateClass?: string;
  icon: ReactNode;
  onOpen?: () => void;
  children: ReactNode | ((close: () => void) => ReactNode);
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const close = () => setOpen(false);
  return (
    <div className="relative" ref={root}>
      <button
        type="button"
        aria-label={label}
        title={tooltip ?? label}
        aria-expanded={open}
        className={`relative flex h-9 w-9 items-center justify-center rounded-md hover:bg-border ${stateClass ?? ""}`}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        {icon}
      </button>
      {open ? (
        <div className="absolute right-0 top-full z-40 mt-1 w-[24rem] max-w-[90vw] rounded-lg border border-border bg-surface-alt p-4 shadow-xl">
          {typeof children === "function" ? children(close) : children}
        </div>
      ) : null}
    </div>
  );
}
