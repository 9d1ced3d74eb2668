import { describe, expect, it, vi } from "vitest";
import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { coalesced, createBatcher } from "../../src/lib/coalesce";
import { refreshKeys } from "../../src/lib/queries";

/** A run that the test ends by hand, recording each start. */
function manualRuns() {
  const starts: string[] = [];
  const ends: Array<() => void> = [];
  const run = (name: string) => {
    starts.push(name);
    return new Promise<void>((resolve) => ends.push(resolve));
  };
  const finishNext = async () => {
    ends.shift()?.();
    for (let n = 0; n < 5; n++) await Promise.resolve();
  };
  return { starts, run, finishNext, open: () => ends.length };
}

describe("coalesced runs", () => {
  it("runs one at a time per name and folds the asks made meanwhile into one more run", async () => {
    const runs = manualRuns();
    const refresh = coalesced(runs.run);
    const first = refresh("files");
    const folded = [refresh("files"), refresh("files"), refresh("files")];
    refresh("graph");
    expect(runs.starts).toEqual(["files", "graph"]);

    let foldedDone = false;
    void Promise.all(folded).then(() => (foldedDone = true));
    await runs.finishNext(); // the first "files" run ends: the folded one starts
    await first;
    expect(runs.starts).toEqual(["files", "graph", "files"]);
    expect(foldedDone).toBe(false);

    await runs.finishNext(); // "graph"
    await runs.finishNext(); // the folded "files"
    expect(foldedDone).toBe(true);
    expect(runs.open()).toBe(0);
    refresh("files");
    expect(runs.starts).toEqual(["files", "graph", "files", "files"]);
  });

  it.each([
    ["a run that fails", () => Promise.reject(new Error("bridge gone"))],
    ["a run that throws", () => {
      throw new Error("no shell");
    }],
  ])("%s frees the name for the next ask", async (_label, failing) => {
    let calls = 0;
    const refresh = coalesced(() => {
      calls++;
      return failing();
    });
    await refresh("files");
    await refresh("files");
    expect(calls).toBe(2);
  });

  it("a refetch of the file list is never started while the last one runs", async () => {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    let running = 0;
    let most = 0;
    let fetches = 0;
    const queryFn = () =>
      new Promise<number>((resolve) => {
        running++;
        fetches++;
        most = Math.max(most, running);
        setTimeout(() => {
          running--;
          resolve(fetches);
        }, 5);
      });
    // The list shown, as a mounted view holds it.
    const view = new QueryObserver(client, { queryKey: ["files"], queryFn });
    const stop = view.subscribe(() => undefined);
    await vi.waitFor(() => expect(view.getCurrentResult().isSuccess).toBe(true));
    fetches = 0;
    await Promise.all(Array.from({ length: 50 }, () => refreshKeys(["files"], client)));
    expect(most).toBe(1);
    expect(fetches).toBe(2);
    stop();
  });
});

describe("batched asks", () => {
  it("hands over each burst once per gap, without repeats, and flush hands over at once", () => {
    vi.useFakeTimers();
    try {
      const delivered: string[][] = [];
      const batcher = createBatcher<string>(1000, (items) => delivered.push(items));
      for (let n = 0; n < 500; n++) batcher.add(["files", "graph"]);
      vi.advanceTimersByTime(999);
      expect(delivered).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(delivered).toEqual([["files", "graph"]]);
      batcher.add(["files"]);
      batcher.flush();
      expect(delivered).toEqual([["files", "graph"], ["files"]]);
      vi.advanceTimersByTime(5000);
      expect(delivered).toHaveLength(2);
      batcher.flush();
      expect(delivered).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("paced, waits twice as long as the last delivery took before the next", async () => {
    vi.useFakeTimers();
    try {
      const delivered: string[][] = [];
      const ends: Array<() => void> = [];
      const batcher = createBatcher<string>(
        1000,
        (items) => {
          delivered.push(items);
          return new Promise<void>((resolve) => ends.push(resolve));
        },
        undefined,
        { paced: true },
      );
      batcher.add(["files"]);
      vi.advanceTimersByTime(1000);
      expect(delivered).toHaveLength(1);
      vi.advanceTimersByTime(3000); // the delivery takes three seconds
      ends.shift()!();
      for (let n = 0; n < 5; n++) await Promise.resolve();
      batcher.add(["files"]);
      vi.advanceTimersByTime(5999);
      expect(delivered).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(delivered).toHaveLength(2);
      // A quick delivery brings the gap back to its least.
      ends.shift()!();
      for (let n = 0; n < 5; n++) await Promise.resolve();
      batcher.add(["files"]);
      vi.advanceTimersByTime(1000);
      expect(delivered).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
