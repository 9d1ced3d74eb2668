import type { ReactNode } from "react";

/** A card's list as a table under plain headings (its rows are `children`), or one faint line when the list is empty. */
export function ListTable({ label, headings, empty, isEmpty, children }: { label: string; headings: string[]; empty: string; isEmpty: boolean; children: ReactNode }) {
  if (isEmpty) return <p className="text-sm text-ink-faint">{empty}</p>;
  return (
    <div className="overflow-x-auto">
      <table className="w-full text-sm" aria-label={label}>
        <thead className="text-left text-accent-blue">
          <tr>
            {headings.map((heading, i) => (
              <th key={i} className="px-2 py-1">
                {heading}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}
