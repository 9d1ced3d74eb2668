import { useState } from "react";
import { Modal } from "../../components/Modal";
import { useAction } from "../../lib/actions";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { postingStatuses } from "../../lib/text";
import { postingInput, type Posting } from "./postingList";

export function PostingForm({ posting, onClose }: { posting: Posting | null; onClose: () => void }) {
  const [values, setValues] = useState({
    company: posting?.company ?? "",
    title: posting?.title ?? "",
    url: posting?.url ?? "",
    status: posting?.status || "saved",
    notes: posting?.notes ?? "",
    text: posting?.text ?? "",
  });
  const save = useAction("saveJobPosting");
  const set = (patch: Partial<typeof values>) => setValues((v) => ({ ...v, ...patch }));
  const canSave = values.company.trim() !== "" && values.title.trim() !== "" && !save.isPending;

  const submit = async () => {
    try {
      await save.mutateAsync([postingInput(posting?.id || null, values)]);
      showToast(posting?.id ? "Posting updated." : "Posting saved.", "success");
      onClose();
    } catch (err) {
      showToast(`Couldn’t save the posting: ${errorText(err)}`, "error");
    }
  };

  return (
    <Modal title={posting ? "Edit posting" : "Add job posting"} onClose={onClose}>
      <div className="grid grid-cols-2 gap-3">
        <label className="text-sm font-semibold text-ink">
          Company
          <input autoFocus className="text-field mt-1" value={values.company} onChange={(e) => set({ company: e.target.value })} />
        </label>
        <label className="text-sm font-semibold text-ink">
          Role title
          <input className="text-field mt-1" value={values.title} onChange={(e) => set({ title: e.target.value })} />
        </label>
        <label className="text-sm font-semibold text-ink">
          Link (optional)
          <input className="text-field mt-1" placeholder="https://…" value={values.url} onChange={(e) => set({ url: e.target.value })} />
        </label>
        <label className="text-sm font-semibold text-ink">
          Status
          <select className="text-field mt-1" value={values.status} onChange={(e) => set({ status: e.target.value })}>
            {postingStatuses.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="mt-3 block text-sm font-semibold text-ink">
        Posting text
        <textarea
          className="text-field mt-1 min-h-[140px]"
          placeholder="Paste the full job description — agents use it to tailor your resume and cover letter."
          value={values.text}
          onChange={(e) => set({ text: e.target.value })}
        />
      </label>
      <label className="mt-3 block text-sm font-semibold text-ink">
        Notes
        <input
          className="text-field mt-1"
          placeholder="Who referred you, deadlines, anything worth remembering"
          value={values.notes}
          onChange={(e) => set({ notes: e.target.value })}
        />
      </label>
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" className="btn-secondary" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn-primary" disabled={!canSave} onClick={() => void submit()}>
          {save.isPending ? "Saving…" : "Save"}
        </button>
      </div>
    </Modal>
  );
}
