import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useOneAtATime } from "../../components/useOneAtATime";
import { useAction } from "../../lib/actions";
import { api, errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { useStore } from "../../lib/store";
import { watcherState } from "../../lib/watcherState";
import { dialogs } from "../../shell/adapter";
import { rootName, syncRootId, watchFolderConflict, type WatchRoot } from "./settingsRules";

export function WatchedDirectoriesCard() {
  const rootsQuery = useQuery(queries.watchRoots());
  const syncQuery = useQuery(queries.syncRoot());
  const add = useAction("addWatchRoot");
  const remove = useAction("removeWatchRoot");
  const setSync = useAction("setDeviceSyncRoot");
  const [adding, setAdding] = useState(false);
  const asking = useOneAtATime();
  const watcher = useStore(watcherState);
  const roots = Array.isArray(rootsQuery.data) ? (rootsQuery.data as WatchRoot[]) : [];
  const syncId = syncRootId(roots, syncQuery.data);

  const onAdd = async () => {
    const path = await api.browseFolder().catch(() => null);
    if (!path) return;
    if (rootsQuery.isSuccess) {
      const conflict = watchFolderConflict(path, roots.map((r) => r.root_id));
      if (conflict) {
        const yes = await dialogs.ask({
          title: "Overlapping watch folder",
          message: `${conflict} Add it anyway?`,
          kind: "warning",
          okLabel: "Add anyway",
          cancelLabel: "Cancel",
        });
        if (!yes) return;
      }
    }
    setAdding(true);
    try {
      await add.mutateAsync([path]);
      showToast(`Now watching "${path}".`, "success");
    } catch (err) {
      showToast(`Failed to add directory: ${errorText(err)}`, "error");
    } finally {
      setAdding(false);
    }
  };

  const onRemove = async (root: WatchRoot) => {
    const name = rootName(root);
    const tail =
      "This won't delete your files — it just stops Rodazavur Adure from indexing this folder and removes what it learned from it (search results, graph items).";
    const message =
      root.root_id === syncId
        ? `Stop watching "${name}"? It's the folder that syncs, so whichever directory below is oldest becomes the sync folder in its place — profile.md and task/outcome notes get recreated there from what's already in the database. If a device is paired this is refused: choose a different sync folder first. ${tail}`
        : `Stop watching "${name}"? ${tail}`;
    const yes = await dialogs.ask({ title: "Remove watched directory?", message, kind: "warning", okLabel: "Remove", cancelLabel: "Cancel" });
    if (!yes) return;
    remove.mutate([root.root_id], {
      onSuccess: () => showToast(`Stopped watching "${name}".`, "success"),
      onError: (err) => showToast(`Failed to remove directory: ${errorText(err)}`, "error"),
    });
  };

  const onUseForSync = async (root: WatchRoot) => {
    const name = rootName(root);
    const yes = await dialogs.ask({
      title: "Change the folder that syncs?",
      message: `Sync "${name}" with your other devices instead? Nothing is deleted on this device or on any other. Your other devices keep their files; this device will start syncing this folder, and may download files it does not have yet from a paired device. Files that differ are kept side by side as ".conflict" copies.`,
      kind: "warning",
      okLabel: "Use for sync",
      cancelLabel: "Cancel",
    });
    if (!yes) return;
    setSync.mutate([root.root_id], {
      onSuccess: () => showToast(`"${name}" is now the folder that syncs.`, "success"),
      onError: (err) => showToast(`Could not change the sync folder: ${errorText(err)}`, "error"),
    });
  };

  const alone = roots.length <= 1;
  return (
    <div>
      <div className="mb-2 flex items-center justify-between gap-2">
        <h3 className="font-semibold text-accent-blue">Watched directories</h3>
        <button type="button" className="btn-secondary" disabled={adding || asking.running} onClick={() => asking.run(onAdd)}>
          {adding ? "Adding…" : "+ Add directory"}
        </button>
      </div>
      <p className="mb-3 text-xs text-ink-faint">
        Rodazavur Adure indexes every directory below into the same searchable library and knowledge graph. One of them is the folder that
        syncs with your other devices — <code className="font-mono">profile.md</code> and task/outcome notes are written there too. It is
        the oldest directory unless you choose another with "Use for sync"; changing it deletes nothing. At least one directory must always
        remain.
      </p>
      {watcher.state === "failed" ? (
        <p role="alert" className="mb-2 text-sm text-accent-red">
          Not watching: {watcher.error}
        </p>
      ) : null}
      {rootsQuery.isError ? (
        <p role="alert" className="text-sm text-accent-red">
          Could not read the watched directories: {errorText(rootsQuery.error)}
        </p>
      ) : rootsQuery.isPending ? (
        <p className="text-sm text-ink-faint">Loading…</p>
      ) : roots.length === 0 ? (
        <p className="text-sm text-ink-faint">No directory is watched yet. Add the folder your documents are in.</p>
      ) : (
        <ul className="divide-y divide-border" aria-label="Watched directories">
          {roots.map((root) => (
            <li key={root.root_id} className="flex flex-wrap items-center gap-2 py-2 text-sm">
              <div className="min-w-0 flex-1">
                <span className="font-semibold">{rootName(root)}</span>
                {root.root_id === syncId ? <span className="badge ml-2 bg-accent-blue/20 text-accent-blue">Syncs</span> : null}
                {root.missing ? <span className="badge ml-2 bg-accent-orange/20 text-accent-orange">Missing</span> : null}
                <div className="break-all text-xs text-ink-faint">{root.root_id}</div>
              </div>
              {root.root_id !== syncId && !root.missing ? (
                <button type="button" className="btn-secondary" disabled={setSync.isPending || asking.running} onClick={() => asking.run(() => onUseForSync(root))}>
                  Use for sync
                </button>
              ) : null}
              <button
                type="button"
                className="btn-danger"
                disabled={remove.isPending || asking.running || alone}
                title={alone ? "Can't remove the only watched directory" : undefined}
                onClick={() => asking.run(() => onRemove(root))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
