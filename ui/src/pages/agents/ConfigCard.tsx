import { Card } from "../../components/Card";
import { useCopyWithFeedback } from "./copy";

export function ConfigCard({ title, description, path, config, notes }: { title: string; description: string; path?: string; config: string; notes?: string[] }) {
  const { label, copy } = useCopyWithFeedback();
  return (
    <Card>
      <h3 className="font-semibold">{title}</h3>
      <p className="mb-2 text-sm text-ink-faint">{description}</p>
      {path ? (
        <p className="mb-2 text-sm">
          Config file: <code className="font-mono text-xs">{path}</code>
        </p>
      ) : null}
      <div className="relative">
        <pre className="overflow-x-auto rounded-md bg-base p-3 pr-20 font-mono text-xs text-accent-green" data-testid="config-text">
          {config}
        </pre>
        <button type="button" className="btn-secondary absolute right-2 top-2 px-2 py-1 text-xs" onClick={() => void copy(config)}>
          {label}
        </button>
      </div>
      {notes && notes.length > 0 ? (
        <ul className="mt-2 list-disc pl-5 text-xs text-ink-faint">
          {notes.map((n) => (
            <li key={n}>{n}</li>
          ))}
        </ul>
      ) : null}
    </Card>
  );
}
