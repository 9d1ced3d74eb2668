// The exact values of a fact as a name/value list; `highlight` names the
// values shown in orange (a dispute's differing ones).
import { valueText } from "./factList";

export function FactValues({ fields, highlight = [] }: { fields: Record<string, unknown>; highlight?: string[] }) {
  const entries = Object.entries(fields);
  if (entries.length === 0) return null;
  return (
    <dl className="mt-1 grid grid-cols-[auto_1fr] gap-x-3 text-sm">
      {entries.map(([name, value]) => (
        <div key={name} className="contents">
          <dt className="text-ink-faint">{name}</dt>
          <dd className={highlight.includes(name) ? "font-semibold text-accent-orange" : "text-ink"}>{valueText(value)}</dd>
        </div>
      ))}
    </dl>
  );
}
