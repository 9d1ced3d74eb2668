import { useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Icon } from "../../components/Icon";
import { PageHeader } from "../../components/PageHeader";
import { useAction } from "../../lib/actions";
import { api, errorText, openExternalUrl } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { searchState } from "../../lib/search";
import { useStore } from "../../lib/store";
import { baseName, postingStatuses } from "../../lib/text";
import { chosenChip, plainChip } from "../tasks/statusStyle";
import { PostingForm } from "./PostingForm";
import {
  asCheckResult,
  asPosting,
  asPostings,
  checkHeadline,
  documentLine,
  filterBadges,
  issueHead,
  postingDate,
  postingStatusStyle,
  savedBy,
  shownPostings,
  type CheckResult,
  type Posting,
} from "./postingList";

type Check = "running" | { result: CheckResult } | { error: string };

export function ApplicationsPage() {
  const [filter, setFilter] = useState("");
  const [form, setForm] = useState<{ posting: Posting | null } | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [checks, setChecks] = useState<Record<string, Check>>({});
  const { searchText } = useStore(searchState);
  const list = useQuery(queries.postings());
  const postings = useMemo(() => (list.isError ? [] : asPostings(list.data)), [list.data, list.isError]);
  const shown = useMemo(() => shownPostings(postings, filter, searchText), [postings, filter, searchText]);
  const save = useAction("saveJobPosting");
  const remove = useAction("deleteJobPosting");
  const unlink = useAction("unlinkPostingDocument");

  const update = async (run: () => Promise<unknown>, success: string) => {
    try {
      await run();
      showToast(success, "success");
    } catch (err) {
      showToast(`Couldn’t update the posting: ${errorText(err)}`, "error");
    }
  };
  const openForm = async (id: string) => {
    try {
      setForm({ posting: asPosting((await api.getJobPosting(id)) as Record<string, unknown>) });
    } catch (err) {
      showToast(`Couldn’t open the posting: ${errorText(err)}`, "error");
    }
  };
  const toggleText = async (id: string) => {
    if (id in texts) {
      setTexts(({ [id]: _dropped, ...rest }) => rest);
      return;
    }
    try {
      const full = asPosting((await api.getJobPosting(id)) as Record<string, unknown>);
      setTexts((t) => ({ ...t, [id]: full.text ?? "" }));
    } catch (err) {
      showToast(`Couldn’t load the posting text: ${errorText(err)}`, "error");
    }
  };
  const openFile = async (path: string) => {
    try {
      await api.openVaultFile(path);
    } catch (err) {
      showToast(`Couldn’t open it: ${errorText(err)}`, "error");
    }
  };
  // The desktop's opener takes the address; the page itself never navigates
  // or opens a second view with bridge access.
  const openLink = async (url: string) => {
    try {
      await openExternalUrl(url);
    } catch (err) {
      showToast(`Couldn’t open it: ${errorText(err)}`, "error");
    }
  };
  const check = async (path: string) => {
    setChecks((c) => ({ ...c, [path]: "running" }));
    try {
      const result = asCheckResult(await api.checkGeneratedDocument(path));
      setChecks((c) => ({ ...c, [path]: { result } }));
    } catch (err) {
      setChecks((c) => ({ ...c, [path]: { error: errorText(err) } }));
    }
  };

  return (
    <div>
      <PageHeader
        title="Applications"
        subtitle="The jobs you’re going after, the résumés and letters written for each, and where each stands. Agents save postings here and link the documents they produce."
        actions={
          <>
            <button type="button" className="btn-secondary" onClick={() => void list.refetch()}>
              Refresh
            </button>
            <button type="button" className="btn-primary" onClick={() => setForm({ posting: null })}>
              + Add posting
            </button>
          </>
        }
      />
      <div className="mb-4 flex flex-wrap gap-2" role="group" aria-label="Status filter">
        {filterBadges(postings).map((b) => (
          <button
            key={b.value}
            type="button"
            aria-pressed={filter === b.value}
            className={`badge py-1 ${filter === b.value ? chosenChip : plainChip}`}
            onClick={() => setFilter(b.value)}
          >
            {b.label}
          </button>
        ))}
      </div>
      {shown.length === 0 ? (
        <Card>
          <EmptyState
            icon="applications"
            title={postings.length === 0 ? "No job postings yet" : "Nothing matches"}
            description="Paste a posting to an agent and ask it to write your résumé for it (it will save the posting here), or add one yourself with + Add posting."
          />
        </Card>
      ) : (
        <div className="space-y-3">
          {shown.map((p) => {
            const by = savedBy(p);
            const applied = postingDate(p.applied_at);
            return (
              <Card key={p.id}>
                <div data-testid="posting-card">
                  <div className="flex flex-wrap items-start justify-between gap-3">
                    <div className="min-w-0">
                      <h2 className="font-bold text-ink">
                        {p.company} — <span className="text-ink-muted">{p.title}</span>
                      </h2>
                      <div className="mt-1 flex flex-wrap items-center gap-2 text-xs text-ink-faint">
                        <span className={`badge ${postingStatusStyle(p.status)}`}>{p.status}</span>
                        {applied ? <span>applied {applied}</span> : null}
                        {postingDate(p.updated_at) ? <span>updated {postingDate(p.updated_at)}</span> : null}
                        {p.url !== "" ? (
                          <button type="button" className="inline-flex items-center gap-1 text-accent-blue underline" onClick={() => void openLink(p.url)}>
                            posting <Icon name="externalLink" size="sm" />
                          </button>
                        ) : null}
                        {by ? <span>{by}</span> : null}
                      </div>
                      {p.notes ? <p className="mt-1 text-sm text-ink-muted">{p.notes}</p> : null}
                    </div>
                    <div className="flex flex-wrap items-center gap-2">
                      <select
                        aria-label="Status"
                        className="text-field w-auto py-0.5"
                        value={p.status}
                        onChange={(e) => void update(() => save.mutateAsync([{ id: p.id, status: e.target.value }]), "Status updated.")}
                      >
                        {postingStatuses.map((s) => (
                          <option key={s} value={s}>
                            {s}
                          </option>
                        ))}
                      </select>
                      {p.has_text ? (
                        <button type="button" className="btn-secondary" onClick={() => void toggleText(p.id)}>
                          {p.id in texts ? "Hide text" : "View text"}
                        </button>
                      ) : null}
                      <button type="button" className="btn-secondary" onClick={() => void openForm(p.id)}>
                        Edit
                      </button>
                      <button
                        type="button"
                        className={armed === p.id ? "btn-danger" : "btn-secondary"}
                        onBlur={() => {
                          if (armed === p.id) setArmed(null);
                        }}
                        onClick={() => {
                          if (armed !== p.id) return setArmed(p.id);
                          setArmed(null);
                          void update(() => remove.mutateAsync([p.id]), "Posting deleted.");
                        }}
                      >
                        {armed === p.id ? "Really delete?" : "Delete"}
                      </button>
                    </div>
                  </div>
                  {p.id in texts ? (
                    <pre className="mt-3 max-h-[16rem] overflow-y-auto whitespace-pre-wrap rounded-md border border-border bg-base p-3 text-xs text-ink">
                      {texts[p.id] === "" ? "(no text saved)" : texts[p.id]}
                    </pre>
                  ) : null}
                  {p.documents.length > 0 ? (
                    <div className="mt-3 border-t border-border pt-3">
                      <p className="mb-2 text-xs font-semibold text-ink-faint">Documents written for this posting</p>
                      <div className="space-y-2">
                        {p.documents.map((d) => {
                          const c = checks[d.file];
                          return (
                            <div key={d.file} className="rounded-md border border-border bg-base p-2 text-sm" data-testid="posting-document">
                              <button type="button" className="text-accent-blue underline" onClick={() => void openFile(d.file)}>
                                {baseName(d.file)}
                              </button>
                              <p className="text-xs text-ink-faint">{documentLine(d)}</p>
                              <div className="mt-1 flex gap-2">
                                <button type="button" className="btn-secondary" disabled={c === "running"} onClick={() => void check(d.file)}>
                                  {c === "running" ? "Checking…" : "Check against facts"}
                                </button>
                                <button
                                  type="button"
                                  className="btn-secondary"
                                  title="Stop tracking this document for the posting (the file stays)"
                                  onClick={() => void update(() => unlink.mutateAsync([p.id, d.file]), "Document unlinked.")}
                                >
                                  Unlink
                                </button>
                              </div>
                              {c && c !== "running" ? (
                                "error" in c ? (
                                  <p className="mt-1 text-xs text-accent-red">{c.error}</p>
                                ) : (
                                  <div className="mt-1 text-xs">
                                    <p className={c.result.ok ? "text-accent-green" : "text-accent-orange"}>{checkHeadline(c.result)}</p>
                                    <ul className="ml-5 list-disc">
                                      {c.result.issues.map((i, n) => (
                                        <li key={n} className="text-ink-muted">
                                          <span className={i.severity === "error" ? "text-accent-red" : "text-accent-orange"}>{issueHead(i)}</span>: {i.message}
                                        </li>
                                      ))}
                                    </ul>
                                  </div>
                                )
                              ) : null}
                            </div>
                          );
                        })}
                      </div>
                    </div>
                  ) : null}
                </div>
              </Card>
            );
          })}
        </div>
      )}
      {form ? <PostingForm posting={form.posting} onClose={() => setForm(null)} /> : null}
    </div>
  );
}
