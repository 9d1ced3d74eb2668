import { useCallback, useRef, useState } from "react";

/**
 * For a button whose click asks a question first: `run` starts the work only
 * when none is under way, and `running` (for the button's `disabled`) holds
 * from the click until the question and what follows it are done, so a
 * second click cannot stack a second dialog over the first. The guard is a
 * ref as well, since a quick second click can come before the re-render.
 */
export function useOneAtATime(): { running: boolean; run: (work: () => Promise<unknown>) => void } {
  const busy = useRef(false);
  const [running, setRunning] = useState(false);
  const run = useCallback((work: () => Promise<unknown>) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    void work()
      .catch(() => undefined)
      .finally(() => {
        busy.current = false;
        setRunning(false);
      });
  }, []);
  return { running, run };
}
