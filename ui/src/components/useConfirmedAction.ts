import { useAction, type ActionName } from "../lib/actions";
import { errorText, type Api } from "../lib/api";
import { showToast } from "../lib/notifications";
import { dialogs } from "../shell/adapter";
import { useOneAtATime } from "./useOneAtATime";

export interface ConfirmQuestion {
  title: string;
  message: string;
  okLabel: string;
}

/**
 * An action that runs only after the user agrees to a warning question
 * (cancel button "Cancel"), and toasts its outcome: `done` on success,
 * "{failed}: {error}" on failure.
 */
export function useConfirmedAction<K extends ActionName>(name: K) {
  const action = useAction(name);
  const asking = useOneAtATime();
  const run = (question: ConfirmQuestion, args: Parameters<Api[K]>, done: string, failed: string) =>
    asking.run(async () => {
      const yes = await dialogs.ask({ ...question, kind: "warning", cancelLabel: "Cancel" });
      if (!yes) return;
      action.mutate(args, {
        onSuccess: () => showToast(done, "success"),
        onError: (err) => showToast(`${failed}: ${errorText(err)}`, "error"),
      });
    });
  // Pending from the click on, while the question is open too.
  return { run, isPending: action.isPending || asking.running };
}
