import { useState } from "react";
import { Modal } from "../../components/Modal";
import { api } from "../../lib/api";
import { appState } from "../../lib/appState";
import { showToast } from "../../lib/notifications";
import { configurePaths, pathsFailure } from "../../lib/startup";
import { useStore } from "../../lib/store";
import { pathsDialogOpen } from "./settingsRules";
import { WatchedDirectoriesCard } from "./WatchedDirectoriesCard";

function PathsDialogBody() {
  const [dbPath, setDbPath] = useState(() => appState.get().dbPath);
  const [saving, setSaving] = useState(false);
  const failure = useStore(pathsFailure);
  const close = () => {
    pathsFailure.set(null);
    pathsDialogOpen.set(false);
  };
  const save = async () => {
    setSaving(true);
    try {
      await configurePaths(dbPath.trim(), appState.get().watchPath);
      showToast("Database location updated — restarting indexing.", "success");
      close();
    } catch {
      // The reason stays in the dialog (pathsFailure); the old paths are in use.
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal title="Change file paths" onClose={() => !saving && close()}>
      <label className="mb-1 block text-sm" htmlFor="database-folder">
        Database folder
      </label>
      <div className="mb-3 flex gap-2">
        <input
          id="database-folder"
          className="text-field flex-1"
          placeholder="~/.local/share/RodazavurAdure"
          value={dbPath}
          onChange={(e) => setDbPath(e.target.value)}
        />
        <button
          type="button"
          className="btn-secondary"
          onClick={() =>
            void api
              .browseFolder()
              .then((p) => p && setDbPath(p))
              .catch(() => undefined)
          }
        >
          Browse
        </button>
      </div>
      {failure ? (
        <p role="alert" className="mb-3 text-sm text-accent-red">
          Nothing was changed: {failure}
        </p>
      ) : null}
      <div className="mb-3 flex justify-end gap-2">
        <button type="button" className="btn-secondary" disabled={saving} onClick={close}>
          Cancel
        </button>
        <button type="button" className="btn-primary" disabled={saving || dbPath.trim() === ""} onClick={() => void save()}>
          {saving ? "Restarting engine…" : "Save & Restart Engine"}
        </button>
      </div>
      <p className="mb-4 text-xs text-ink-faint">
        Re-points Rodazavur Adure at this database and restarts indexing. Nothing is deleted. To add, remove, or review watched folders —
        including the primary one — use the list below.
      </p>
      <hr className="mb-4 border-border" />
      <WatchedDirectoriesCard />
    </Modal>
  );
}

export function PathsDialog() {
  const open = useStore(pathsDialogOpen);
  return open ? <PathsDialogBody /> : null;
}
