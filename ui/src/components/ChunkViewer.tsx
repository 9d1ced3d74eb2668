import { chunkViewer, closeChunkViewer, openFileInDefaultApp } from "../lib/chunkViewer";
import { useStore } from "../lib/store";
import { baseName } from "../lib/text";
import { Modal } from "./Modal";

export function ChunkViewer() {
  const { path, chunks } = useStore(chunkViewer);
  if (path === null) return null;
  return (
    <Modal
      title={`File Details: ${baseName(path)}`}
      headerActions={
        <button type="button" className="btn-secondary" onClick={() => void openFileInDefaultApp(path)}>
          Open file
        </button>
      }
      onClose={closeChunkViewer}
    >
      <p className="text-sm">
        <strong className="text-ink">Full path:</strong> <span className="break-all text-ink-faint">{path}</span>
      </p>
      <p className="mb-3 text-sm">
        <strong className="text-ink">Total chunks:</strong> {chunks.length}
      </p>
      <div className="flex flex-col gap-3">
        {chunks.map((chunk, index) => (
          <div key={`${chunk.chunk_id}-${index}`} className="rounded-md border border-border bg-base p-3">
            <div className="text-xs font-bold text-accent-blue">
              Chunk #{index + 1} ({chunk.chunk_id})
            </div>
            <p className="whitespace-pre-wrap text-sm italic text-ink">"{chunk.content}"</p>
          </div>
        ))}
      </div>
    </Modal>
  );
}
