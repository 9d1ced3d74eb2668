// Keeps bursts of refresh requests from piling up on the back end.
//
// `coalesced`: one run per name in flight at a time. Asks made while one is
// in flight fold into a single run that starts when it ends, so the last
// answer always reflects the latest ask; every folded ask resolves with it.
//
// `createBatcher`: asks gathered for `gapMs` and handed over together, at
// most once per gap however many arrive (a burst of per-file events becomes
// one refresh a second, not one per file), paced by how long the last
// delivery took when asked.

export function coalesced(run: (name: string) => Promise<unknown>): (name: string) => Promise<void> {
  interface Flight {
    queued?: Promise<void>;
    release?: () => void;
  }
  const flights = new Map<string, Flight>();

  const start = (name: string): Promise<void> => {
    const flight: Flight = {};
    flights.set(name, flight);
    let ran: Promise<unknown>;
    try {
      ran = run(name);
    } catch (error) {
      ran = Promise.reject(error);
    }
    return ran.then(
      () => undefined,
      () => undefined,
    ).then(() => {
      flights.delete(name);
      if (flight.release) {
        const release = flight.release;
        void start(name).then(release);
      }
    });
  };

  return (name: string) => {
    const flight = flights.get(name);
    if (!flight) return start(name);
    flight.queued ??= new Promise<void>((resolve) => {
      flight.release = resolve;
    });
    return flight.queued;
  };
}

export interface Batcher<T> {
  add(items: readonly T[]): void;
  /** Hands over what waits now, without waiting for the gap. */
  flush(): void;
  pending(): number;
}

export function createBatcher<T>(
  gapMs: number,
  deliver: (items: T[]) => unknown,
  timers: { set: (fn: () => void, ms: number) => unknown; clear: (handle: unknown) => void } = {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  },
  // Paced: when a delivery returns a promise, the next batch waits at least
  // twice as long as that delivery took, so slow work (a list of ten
  // thousand files read, sent and drawn) runs at most half the time.
  { paced = false, now = () => Date.now() }: { paced?: boolean; now?: () => number } = {},
): Batcher<T> {
  const waiting = new Set<T>();
  let timer: unknown = null;
  let lastTookMs = 0;
  const flush = () => {
    if (timer !== null) timers.clear(timer);
    timer = null;
    if (waiting.size === 0) return;
    const items = [...waiting];
    waiting.clear();
    const begun = now();
    const delivered = deliver(items);
    if (paced && delivered instanceof Promise) {
      const took = () => {
        lastTookMs = now() - begun;
      };
      delivered.then(took, took);
    }
  };
  return {
    add(items) {
      for (const item of items) waiting.add(item);
      if (timer === null && waiting.size > 0) timer = timers.set(flush, Math.max(gapMs, 2 * lastTookMs));
    },
    flush,
    pending: () => waiting.size,
  };
}
