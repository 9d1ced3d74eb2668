// A signal that is true while the document is visible.
import { createStore, useStore } from "./store";

export const documentVisibility = createStore(typeof document === "undefined" || document.visibilityState === "visible");

if (typeof document !== "undefined")
  document.addEventListener("visibilitychange", () => documentVisibility.set(document.visibilityState === "visible"));

export const documentVisible = () => documentVisibility.get();
export const useDocumentVisible = () => useStore(documentVisibility);
