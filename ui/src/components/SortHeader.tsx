import type { ReactNode } from "react";
import { Icon } from "./Icon";

/** A table header cell that sorts by its column on click and shows the direction while it is the sort column. */
export function SortHeader({
  label,
  active,
  desc,
  onSort,
  className,
}: {
  label: ReactNode;
  active: boolean;
  desc: boolean;
  onSort: () => void;
  className?: string;
}) {
  return (
    <th className={`px-3 py-2 text-left font-semibold ${className ?? ""}`} aria-sort={active ? (desc ? "descending" : "ascending") : "none"}>
      <button type="button" className="inline-flex items-center gap-1 hover:text-ink" onClick={onSort}>
        {label}
        {active ? <Icon name={desc ? "sortDesc" : "sortAsc"} size="sm" /> : null}
      </button>
    </th>
  );
}
