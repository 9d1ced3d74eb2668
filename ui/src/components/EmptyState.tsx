import type { ReactNode } from "react";
import { Icon, type IconName } from "./Icon";

export function EmptyState({ icon, title, description, action }: { icon: IconName; title: string; description?: ReactNode; action?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed border-border bg-base px-4 py-12 text-center">
      <Icon name={icon} size="xl" className="text-ink-faint" />
      <p className="font-semibold text-ink">{title}</p>
      {description ? <p className="max-w-[28rem] text-sm text-ink-faint">{description}</p> : null}
      {action}
    </div>
  );
}
