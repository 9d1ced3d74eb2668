import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { PageHeader } from "../../components/PageHeader";
import { SortHeader } from "../../components/SortHeader";
import { api } from "../../lib/api";
import { openChunkViewer, openFileInDefaultApp } from "../../lib/chunkViewer";
import { localDateTime } from "../../lib/dates";
import { queries } from "../../lib/queries";
import { searchState } from "../../lib/search";
import { useStore } from "../../lib/store";
import { appState } from "../../lib/appState";
import { baseName, plural } from "../../lib/text";
import {
  asIndexedFiles,
  filterFiles,
  initialFileSort,
  nextFileSort,
  pageOfFiles,
  sortFiles,
  splitTaskMirrors,
  type FileSortColumn,
} from "./fileList";

function Pager({ first, last, total, page, pages, onPage }: {
  first: number;
  last: number;
  total: number;
  page: number;
  pages: number;
  onPage: (page: number) => void;
}) {
  if (pages <= 1) return null;
  return (
    <nav className="mt-3 flex items-center justify-between gap-2 text-sm text-ink-faint" aria-label="File pages">
      <span>
        {first.toLocaleString()}–{last.toLocaleString()} of {total.toLocaleString()}
      </span>
      <span className="flex items-center gap-2">
        <button type="button" className="btn-secondary" disabled={page === 0} onClick={() => onPage(page - 1)}>
          Previous
        </button>
        <span>
          Page {page + 1} of {pages}
        </span>
        <button type="button" className="btn-secondary" disabled={page >= pages - 1} onClick={() => onPage(page + 1)}>
          Next
        </button>
      </span>
    </nav>
  );
}

export function FilesPage() {
  const filesQuery = useQuery(queries.files());
  const { searchText } = useStore(searchState);
  const [sort, setSort] = useState(initialFileSort);
  const { watchPath } = useStore(appState);
  const [showMirrors, setShowMirrors] = useState(false);
  const split = useMemo(() => splitTaskMirrors(asIndexedFiles(filesQuery.data), watchPath), [filesQuery.data, watchPath]);
  const all = showMirrors ? split.mirrors : split.documents;
  const shown = useMemo(() => sortFiles(filterFiles(all, searchText), sort), [all, searchText, sort]);
  const [page, setPage] = useState(0);
  // A new filter or order starts from its first rows.
  useEffect(() => setPage(0), [searchText, sort, showMirrors]);
  const slice = pageOfFiles(shown, page);

  const header = (label: string, column: FileSortColumn, className?: string) => (
    <SortHeader
      label={label}
      active={sort.column === column}
      desc={sort.desc}
      onSort={() => setSort((s) => nextFileSort(s, column))}
      className={className}
    />
  );

  return (
    <div>
      <PageHeader
        title={
          (showMirrors ? "Task and outcome notes" : "Files") +
          (shown.length === all.length ? ` (${all.length})` : ` (${shown.length} of ${all.length})`)
        }
        subtitle="Everything Rodazavur Adure has indexed from your watched folder. Click a column header to sort."
        actions={
          <button type="button" className="btn-secondary" onClick={() => void filesQuery.refetch()}>
            Refresh
          </button>
        }
      />
      {split.mirrors.length > 0 || showMirrors ? (
        <p className="mb-3 text-sm text-ink-faint">
          {showMirrors
            ? "The notes Rodazavur Adure keeps of your tasks and outcomes, apart from your documents. "
            : `${plural(split.mirrors.length, "task or outcome note")} kept by Rodazavur Adure ${split.mirrors.length === 1 ? "is" : "are"} not counted as documents. `}
          <button type="button" className="text-accent-blue underline" onClick={() => setShowMirrors(!showMirrors)}>
            {showMirrors ? `Back to documents (${split.documents.length})` : "Show them"}
          </button>
        </p>
      ) : null}
      <Card>
        {all.length === 0 ? (
          <EmptyState
            icon="files"
            title="Nothing indexed yet"
            description="Drop a document into your files folder and it will appear here automatically — no manual import needed."
            action={
              <button type="button" className="btn-secondary mt-2" onClick={() => void api.openVaultFolder().catch(() => undefined)}>
                Open files folder
              </button>
            }
          />
        ) : shown.length === 0 ? (
          <p className="py-8 text-center text-sm italic text-ink-faint">No files match your search filter.</p>
        ) : (
          <div className="overflow-x-auto rounded-md border border-border bg-base">
            <table className="w-full min-w-[640px] table-fixed text-sm">
              <thead className="bg-surface-alt text-accent-blue">
                <tr>
                  {header("File Name", "name")}
                  {header("Chunks", "chunks", "w-[6rem]")}
                  {header("Date Added", "date", "hidden w-[13rem] md:table-cell")}
                  <th className="hidden px-3 py-2 text-left font-semibold xl:table-cell">Full Path</th>
                  <th className="w-[8rem] px-3 py-2 text-left font-semibold">Actions</th>
                </tr>
              </thead>
              <tbody>
                {slice.rows.map((file, index) => (
                  <tr key={`${file.path}-${index}`} className="border-t border-border hover:bg-surface-alt">
                    <td className="truncate px-3 py-2">
                      <button
                        type="button"
                        title="Open in default app"
                        className="max-w-full truncate text-accent-green underline decoration-dotted"
                        onClick={() => void openFileInDefaultApp(file.path)}
                      >
                        {baseName(file.path)}
                      </button>
                    </td>
                    <td className="px-3 py-2 font-bold text-accent-blue">{file.chunks_count ?? 0}</td>
                    <td className="hidden px-3 py-2 text-xs text-ink-faint md:table-cell">{localDateTime(file.added_at)}</td>
                    <td className="hidden px-3 py-2 text-xs text-ink-faint xl:table-cell">
                      <span className="block max-w-[20rem] truncate" title={file.path}>
                        {file.path}
                      </span>
                    </td>
                    <td className="px-3 py-2">
                      <button type="button" className="btn-secondary" onClick={() => void openChunkViewer(file.path)}>
                        View chunks
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        {shown.length > 0 && (
          <Pager first={slice.first} last={slice.last} total={shown.length} page={slice.page} pages={slice.pages} onPage={setPage} />
        )}
      </Card>
    </div>
  );
}
