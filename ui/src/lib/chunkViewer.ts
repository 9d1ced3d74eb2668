// The chunk viewer's state: which file's chunks are shown, and the chunks.
import { api, errorText } from "./api";
import { showToast } from "./notifications";
import { createStore } from "./store";
import type { FileChunk } from "./types";

export const chunkViewer = createStore<{ path: string | null; chunks: FileChunk[] }>({ path: null, chunks: [] });

export async function openChunkViewer(path: string): Promise<void> {
  try {
    const chunks = await api.getFileChunks(path);
    chunkViewer.set({ path, chunks: chunks ?? [] });
  } catch (err) {
    console.error("Error loading file chunks:", err);
    showToast("Failed to load file contents.", "error");
  }
}

export function closeChunkViewer(): void {
  chunkViewer.set({ path: null, chunks: [] });
}

export async function openFileInDefaultApp(path: string): Promise<void> {
  try {
    await api.openVaultFile(path);
  } catch (err) {
    console.error("Error opening vault file:", err);
    showToast(`Could not open file: ${errorText(err)}`, "error");
  }
}
