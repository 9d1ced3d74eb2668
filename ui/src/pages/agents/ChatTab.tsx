import { useQuery } from "@tanstack/react-query";
import { useLayoutEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Icon } from "../../components/Icon";
import { useAction } from "../../lib/actions";
import { api, errorText } from "../../lib/api";
import { liveChatMessages } from "../../lib/events";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { useStore } from "../../lib/store";
import { mergedChatMessages, NEWEST_PAGE, receiptTime, timeOfDay, type ChatMessage, type Receipt } from "./activity";

const HUMAN = "human";
const code = (text: string) => <code className="rounded bg-base px-1 font-mono text-xs">{text}</code>;

function ChatReceipts({ receipts }: { receipts: Receipt[] | undefined }) {
  if (!receipts || receipts.length === 0)
    return (
      <div className="flex items-center gap-1 text-[11px] text-ink-faint" data-testid="receipts">
        <Icon name="clock" size="xs" /> Not seen by any agent yet
      </div>
    );
  return (
    <div className="flex flex-wrap gap-3 text-[11px]" data-testid="receipts">
      {receipts.map((r) =>
        r.acked_at ? (
          <span key={r.agent_id} className="inline-flex items-center gap-1 text-accent-green" title={`Acknowledged ${receiptTime(r.acked_at)}`}>
            <Icon name="success" size="xs" />
            {r.agent_id}: acknowledged
          </span>
        ) : (
          <span
            key={r.agent_id}
            className="inline-flex items-center gap-1 text-accent-orange"
            title={`Shown ${r.delivery_count} time(s), last first at ${receiptTime(r.delivered_at)}; not acknowledged`}
          >
            <Icon name="warning" size="xs" />
            {r.agent_id}: shown, not acknowledged
          </span>
        ),
      )}
    </div>
  );
}

export function ChatTab() {
  const newestQuery = useQuery(queries.chatMessages());
  const live = useStore(liveChatMessages);
  const send = useAction("postChatMessageAsHuman");
  const [typed, setTyped] = useState("");
  const [older, setOlder] = useState<ChatMessage[]>([]);
  const [olderLoaded, setOlderLoaded] = useState(false);
  const [olderMayExist, setOlderMayExist] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const stick = useRef(true);
  const box = useRef<HTMLDivElement>(null);

  const newest = Array.isArray(newestQuery.data) ? (newestQuery.data as ChatMessage[]) : [];
  const messages = useMemo(() => mergedChatMessages(newest, live, older), [newest, live, older]);
  const mine = useMemo(() => messages.filter((m) => m.agent_id === HUMAN).map((m) => m.id), [messages]);
  const receiptsQuery = useQuery(queries.chatReceipts(mine));
  const receipts = receiptsQuery.data as Record<string, Receipt[]> | undefined;
  const mayExist = olderLoaded ? olderMayExist : !loadingOlder && newest.length >= NEWEST_PAGE;

  useLayoutEffect(() => {
    if (!stick.current) return;
    const frame = requestAnimationFrame(() => {
      if (box.current) box.current.scrollTop = box.current.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [messages, receipts]);

  const loadOlder = async () => {
    const oldest = messages[0]?.id;
    if (!oldest) return;
    setLoadingOlder(true);
    try {
      const page = (await api.getChatMessages(NEWEST_PAGE + 1, oldest)) as ChatMessage[];
      setOlderLoaded(true);
      if (Array.isArray(page) && page.length > 0) {
        setOlder((prev) => [...page, ...prev]);
        setOlderMayExist(page.length > NEWEST_PAGE);
      } else setOlderMayExist(false);
    } catch (err) {
      console.warn("Loading older chat messages failed:", err);
    } finally {
      setLoadingOlder(false);
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    const body = typed.trim();
    if (body === "") return;
    stick.current = true;
    send.mutate([body, null], {
      onSuccess: () => setTyped(""),
      onError: (err) => showToast(`Failed to send message: ${errorText(err)}`, "error"),
    });
  };

  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Agent Chat</h2>
      <p className="mb-3 text-sm text-ink-muted">
        Messages posted here (via {code("post_message")}) or by any connected agent — visible to every agent reading with{" "}
        {code("read_messages")}/{code("whats_new")}, and to you here, live. Agents also see your messages on their next tool call; the marks
        under your messages show who has been shown one and who has confirmed it.
      </p>
      {messages.length === 0 ? (
        <EmptyState icon="chat" title="No messages yet" description="Send one below, or wait for a connected agent to post something." />
      ) : (
        <div
          ref={box}
          className="max-h-[20rem] overflow-y-auto rounded-md bg-base p-3"
          data-testid="chat-box"
          onScroll={(e) => {
            const el = e.currentTarget;
            stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
          }}
        >
          {mayExist || loadingOlder ? (
            <div className="mb-2 text-center">
              {loadingOlder ? (
                <span className="text-xs text-ink-faint">Loading older messages...</span>
              ) : (
                <button type="button" className="btn-secondary px-2 py-1 text-xs" onClick={() => void loadOlder()}>
                  Load older messages
                </button>
              )}
            </div>
          ) : null}
          {messages.map((m) => (
            <div key={m.id} className="border-b border-border py-2 last:border-b-0" data-testid="chat-message">
              <div className="flex items-center gap-2 text-xs">
                {m.agent_id === HUMAN ? <b className="text-accent-green">You</b> : <b className="text-accent-purple">{m.agent_id}</b>}
                <span className="text-ink-faint">{timeOfDay(m.created_at)}</span>
              </div>
              <div className="whitespace-pre-wrap break-words text-sm">{m.body}</div>
              {m.agent_id === HUMAN && receipts ? <ChatReceipts receipts={receipts[m.id]} /> : null}
            </div>
          ))}
        </div>
      )}
      <form className="mt-3 flex gap-2" onSubmit={onSubmit}>
        <input className="text-field flex-1" placeholder="Leave a note for connected agents..." value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button type="submit" className="btn-primary" disabled={send.isPending || typed.trim() === ""}>
          Send
        </button>
      </form>
    </Card>
  );
}
