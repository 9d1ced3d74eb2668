import { useEffect, useState, type ReactNode } from "react";
import { Link } from "react-router";
import { Card } from "../../components/Card";
import { Icon } from "../../components/Icon";
import { pathsDialogOpen } from "../settings/settingsRules";

export interface ChecklistItem {
  label: string;
  done: boolean;
  hint?: string;
  action?: ReactNode;
}

export function GettingStarted({ items }: { items: ChecklistItem[] }) {
  const allDone = items.every((i) => i.done);
  const [folded, setFolded] = useState(false);
  const [foldedItself, setFoldedItself] = useState(false);
  useEffect(() => {
    // Once per showing of the page: the user may unfold it again afterwards.
    if (allDone && !foldedItself) {
      setFolded(true);
      setFoldedItself(true);
    }
  }, [allDone, foldedItself]);

  return (
    <Card accent="blue" className="mb-6">
      <div className="flex items-start justify-between gap-3">
        <div>
          <h2 className="text-sm font-bold text-accent-blue">
            Getting Started{" "}
            {allDone ? (
              <span className="text-accent-green">
                — all set <Icon name="check" size="sm" />
              </span>
            ) : null}
          </h2>
          {!folded ? <p className="text-sm text-ink-faint">What Rodazavur Adure needs to be useful to a connected agent.</p> : null}
        </div>
        <button type="button" className="btn-secondary" onClick={() => setFolded(!folded)}>
          {folded ? "Show" : "Hide"}
        </button>
      </div>
      {!folded ? (
        <ul className="mt-4 flex flex-col gap-3" aria-label="Getting Started">
          {items.map((item) => (
            <li key={item.label} className="flex items-start gap-2" data-done={item.done}>
              <Icon name={item.done ? "checkboxOn" : "checkboxOff"} className={item.done ? "mt-1 text-accent-green" : "mt-1 text-ink-faint"} />
              <div>
                <p className={item.done ? "text-ink-faint line-through" : "text-ink"}>{item.label}</p>
                {!item.done && item.hint ? <p className="text-xs text-ink-faint">{item.hint}</p> : null}
                {!item.done && item.action ? <div className="mt-1">{item.action}</div> : null}
              </div>
            </li>
          ))}
        </ul>
      ) : null}
    </Card>
  );
}

export function ConnectAgentsLink() {
  return (
    <Link to="/agents" className="btn-secondary inline-flex items-center gap-1">
      Connect Agents <Icon name="arrowRight" size="sm" />
    </Link>
  );
}

/** Opens Settings with the paths dialog, where another files folder is chosen. */
export function ChangePathsLink() {
  return (
    <Link to="/settings" className="btn-secondary inline-flex items-center gap-1" onClick={() => pathsDialogOpen.set(true)}>
      Change File Paths <Icon name="arrowRight" size="sm" />
    </Link>
  );
}
