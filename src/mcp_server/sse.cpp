/*
 * Turns a GET request into a long-lived server-sent event stream and hands its sending end to the
 * session map. A handler first refuses an unknown token, then opens a channel whose two ends share
 * one queue, stores the sender under a session id and returns a reply whose body is a coroutine.
 * Whatever is sent goes into the queue and wakes the coroutine, which writes it out in order.
 * Either end can go first: a dropped sender lets the stream finish its queue and end, while a
 * finished stream makes later sends return false.
 */
#include "mcp_server/sse.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/identity.hpp"

namespace mcp_server {
namespace {

namespace asio = boost::asio;
using http::bhttp::field;
using http::bhttp::status;

// What the sending end and the stream share. `wake` is set once the stream
// runs; events queued before that are written when it starts.
struct Channel {
  // Guards every other field here; both ends hold it only for a short copy or swap, never while
  // writing to the network.
  std::mutex mutex;
  std::deque<std::string> queued;
  bool sender_dropped = false;
  bool receiver_closed = false;
  std::shared_ptr<http::StreamWake> wake;
};

class QueueSender final : public SseSender {
 public:
  explicit QueueSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // The wake handle is copied under the lock and notified after it, so the woken stream does not
  // meet a mutex still held here. With no handle yet, the stream has not started and will find the
  // flag on its first pass.
  ~QueueSender() override {
    std::shared_ptr<http::StreamWake> wake;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      channel_->sender_dropped = true;
      wake = channel_->wake;
    }
    if (wake) wake->notify();
  }

  bool send(std::string event, std::string data) override {
    std::shared_ptr<http::StreamWake> wake;
    {
      // The closed check and the push share one lock; otherwise the receiver could close and clear
      // the queue in between, and the event would be reported as queued but never written.
      std::lock_guard<std::mutex> lock(channel_->mutex);
      if (channel_->receiver_closed) return false;
      channel_->queued.push_back(sse_event_text(event, data));
      wake = channel_->wake;
    }
    if (wake) wake->notify();
    return true;
  }

  bool is_closed() const override {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    return channel_->receiver_closed;
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// The receiving end. However the stream ends (done, agent gone, runtime
// shut down, or never started, as for HEAD), later sends fail, so replies
// fall back to the POST body.
struct Receiver {
  explicit Receiver(std::shared_ptr<Channel> shared) : channel(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  std::shared_ptr<Channel> channel;
  ~Receiver() {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->receiver_closed = true;
    channel->queued.clear();
    channel->wake.reset();
  }
};

// The receiver is taken by value so that the coroutine frame owns it across every suspension; the
// raw channel pointer stays valid for that reason.
asio::awaitable<void> stream_events(std::shared_ptr<Receiver> receiver, http::StreamWriter& out) {
  Channel* channel = receiver->channel.get();
  {
    // Set before the queue is first read: an event queued earlier is found by the first swap, and
    // one queued later finds the handle and notifies.
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->wake = out.wake();
  }
  for (;;) {
    std::deque<std::string> batch;
    bool dropped = false;
    {
      // Events and flag are read under one lock, so a set flag means this batch holds the last
      // events. Swapping empties the queue at once and lets the writes below run unlocked.
      std::lock_guard<std::mutex> lock(channel->mutex);
      batch.swap(channel->queued);
      dropped = channel->sender_dropped;
    }
    for (auto& event : batch)
      if (!co_await out.write(std::move(event))) co_return;
    // Once dropped nothing more can be queued, so the batch was the rest.
    if (dropped) co_return;
    // Writing moved the strings out but left the elements, so this still tells whether events were
    // taken. If so, look again before waiting, as more may have arrived during the writes.
    if (!batch.empty()) continue;
    const bool woken = co_await out.wait(kKeepAliveAfter);
    if (out.client_gone()) co_return;
    if (!woken && !co_await out.write(":\n\n")) co_return;
  }
}

std::string usable_or(const http::Headers& headers, std::string_view name, std::string_view fallback) {
  auto value = http::usable_header(headers, name);
  return std::string(value ? *value : fallback);
}

void store_stream(const McpState& state, const std::string& session_id, std::shared_ptr<SseSender> sender) {
  std::shared_ptr<SseSender> replaced;
  {
    std::lock_guard<std::mutex> lock(state.sse_sessions->mutex);
    // For a new id this creates an empty slot, so nothing is replaced.
    auto& slot = state.sse_sessions->streams[session_id];
    replaced = std::move(slot);
    slot = std::move(sender);
  }
  // `replaced` is dropped here, outside the map's lock, which ends its stream.
}

}  // namespace

// Data "a\r\nb" under the name "x" becomes "event: x\ndata: a\ndata: b\n\n". Empty data still
// gives one empty data line, and a final newline in the data adds one more.
std::string sse_event_text(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += '\n';
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

EventStream open_event_stream() {
  auto channel = std::make_shared<Channel>();
  http::Reply reply(http::empty_response(status::ok));
  reply.response.set(field::content_type, "text/event-stream");
  reply.response.set(field::cache_control, "no-cache");
  auto receiver = std::make_shared<Receiver>(channel);
  // The closure owns the receiver, so a reply destroyed without being streamed still closes the
  // channel.
  reply.stream = [receiver](http::StreamWriter& out) { return stream_events(receiver, out); };
  return EventStream{std::make_shared<QueueSender>(channel), std::move(reply)};
}

bool session_known(const McpState& state, const std::string& session_id) {
  {
    // This lock ends with its block, before the second map is locked, so the two are never held
    // together.
    std::lock_guard<std::mutex> lock(state.streamable_sessions->mutex);
    if (state.streamable_sessions->value.count(session_id) > 0) return true;
  }
  std::lock_guard<std::mutex> lock(state.sse_sessions->mutex);
  return state.sse_sessions->streams.count(session_id) > 0;
}

http::Reply sse_handler(const McpState& state, const http::Headers& headers) {
  // A wrong token is refused before a stream opens, as a POST would be.
  if (auto refused = refuse_unknown_token(state, headers, nullptr)) return std::move(*refused);
  const std::string session_id = common::uuid_v4();
  EventStream stream = open_event_stream();
  store_stream(state, session_id, stream.sender);

  const std::string host = usable_or(headers, "host", kDefaultAnnouncedHost);
  const std::string proto = usable_or(headers, "x-forwarded-proto", "http");
  const std::string endpoint = proto + "://" + host + "/message?session_id=" + session_id;
  write_to_debug_log(fmt::format("GET /sse connection requested. Session ID: {} -> Advertising POST endpoint: {}",
                                 session_id, endpoint));
  (void)stream.sender->send("endpoint", endpoint);
  return std::move(stream.reply);
}

http::Reply streamable_http_get_handler(const McpState& state, const http::Headers& headers) {
  if (auto refused = refuse_unknown_token(state, headers, nullptr)) return std::move(*refused);
  const std::optional<std::string> sid = resolve_session_id(std::nullopt, headers);
  if (sid) {
    const bool known = session_known(state, *sid);
    if (!known) {
      const std::string refused = "GET /mcp rejected: unknown session " + *sid;
      write_to_debug_log(refused);
      // 404, as for a POST: the client's cue to start a new session.
      return http::text_response(status::not_found, refused);
    }
    write_to_debug_log("GET /mcp Streamable HTTP SSE stream opened for session: " + *sid);
  } else {
    write_to_debug_log("GET /mcp Streamable HTTP SSE stream opened (keep-alive, no session id)");
  }
  EventStream stream = open_event_stream();
  // The map entry keeps the sender alive after this handler returns; without one, even for a
  // request naming no session, the stream would end at once.
  store_stream(state, sid ? *sid : common::uuid_v4(), stream.sender);
  return std::move(stream.reply);
}

}  // namespace mcp_server
