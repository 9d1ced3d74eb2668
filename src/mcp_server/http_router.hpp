// A small router and middleware layer over Beast, shared by the connector and
// the notice server.
//
// A request reaches a handler as a RequestContext: the parsed header, the
// client's socket address and a body that is read only when the handler asks
// for it (with its own size limit), so a layer can refuse a request before a
// large body is read. Handlers and layers are coroutines on the server's
// io_context. A Reply is a whole response, or a header followed by a body
// written over time (an event stream).
//
// Routing: a path is looked up exactly (no trailing-slash or case folding);
// an unknown path goes to the router's fallback (404 with an empty body by
// default). A MethodRouter dispatches by method: a GET handler also answers
// HEAD (the server leaves the body out), any other method gets 405 with an
// Allow header. Router::layer wraps every route added before it, the
// fallback and the 405 answers; routes added later are not wrapped. merge()
// takes the other router's routes as they are and keeps this fallback.
//
// Lifetime rule for coroutines here: a lambda stored in a Handler never is a
// coroutine itself; it forwards to a coroutine function whose parameters are
// taken by value, so no frame refers to a temporary closure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"

namespace mcp_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using Response = bhttp::response<bhttp::string_body>;
using Headers = bhttp::fields;

// Wakes a streamed reply that waits for something to send. notify() may be
// called from any thread, also after the stream or its whole server runtime
// has gone (it then does nothing).
class StreamWake {
 public:
  virtual ~StreamWake() = default;
  virtual void notify() = 0;
};

// Writes the body of a streamed reply, one piece at a time.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the client has gone; the stream should then end.
  virtual asio::awaitable<bool> write(std::string data) = 0;
  // Waits until the wake is notified (at once when it was notified since the
  // last wait), the client closes its side, or `at_most` has passed. True
  // when it was woken, false on time-out or when the client has gone.
  virtual asio::awaitable<bool> wait(std::chrono::steady_clock::duration at_most) = 0;
  // Whether the client has closed the connection.
  virtual bool client_gone() const = 0;
  // The wake of this stream; the same object on every call.
  virtual std::shared_ptr<StreamWake> wake() = 0;
};

struct Reply {
  Response response;
  // When set, the response header goes out (chunked) and this writes the
  // body until it returns; the connection then closes.
  std::function<asio::awaitable<void>(StreamWriter&)> stream;

  Reply() = default;
  Reply(Response r) : response(std::move(r)) {}  // NOLINT: a plain response is a reply
};

enum class BodyStatus { Ok, TooLarge, Failed };
struct BodyRead {
  BodyStatus status = BodyStatus::Failed;
  std::string body;
};

// One request as handlers see it. The connection owns it for the time of
// one request; handlers must not keep it beyond their own frame.
class RequestContext {
 public:
  virtual ~RequestContext() = default;
  virtual const bhttp::request_header<>& header() const = 0;
  // The peer address of the connection; absent only when it could not be read.
  virtual const std::optional<tcp::endpoint>& client() const = 0;
  // The whole body, at most `limit` bytes. The first call reads it; later
  // calls answer from that read.
  virtual asio::awaitable<BodyRead> read_body(std::size_t limit) = 0;

  bhttp::verb method() const { return header().method(); }
  const Headers& headers() const { return header(); }
  std::string_view target() const;
  std::string_view path() const;   // the target up to "?"
  std::string_view query() const;  // after the first "?", empty when none
};

using Handler = std::function<asio::awaitable<Reply>(RequestContext&)>;
using Layer = std::function<asio::awaitable<Reply>(RequestContext&, const Handler& next)>;

// A loopback client: IPv4 127.x.y.z or exactly IPv6 ::1. An IPv4 address
// mapped into IPv6 (::ffff:127.0.0.1) is not loopback.
bool is_loopback(const asio::ip::address& address);
bool is_loopback(const std::optional<tcp::endpoint>& client);

// A header value that may be read as text: every byte a tab or 0x20-0x7E.
bool is_usable_header_text(std::string_view value);

// The first value of a header when it is usable text.
std::optional<std::string_view> usable_header(const Headers& headers, std::string_view name);

// A Handler from a function that answers at once.
Handler immediate(std::function<Reply(RequestContext&)> fn);

// Response builders. Content types: "application/json" and
// "text/plain; charset=utf-8".
Response empty_response(bhttp::status status);
Response text_response(bhttp::status status, std::string body);
Response json_response(bhttp::status status, const common::Json& body);

class MethodRouter {
 public:
  MethodRouter& get(Handler handler);
  MethodRouter& post(Handler handler);
  Handler into_handler() const;

 private:
  Handler get_;
  Handler post_;
};

class Router {
 public:
  Router();
  Router& route(const std::string& path, const MethodRouter& methods);
  Router& fallback(Handler handler);
  Router& layer(const Layer& layer);
  Router& merge(const Router& other);

  // Answers one request. The router must outlive the returned awaitable.
  asio::awaitable<Reply> handle(RequestContext& ctx) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler fallback_;
};

// The CORS layer of the health routes: any origin, the GET method, any
// request header. OPTIONS is answered here (200, empty); every other answer
// gets Access-Control-Allow-Origin "*" and the Vary header.
Layer cors_any_origin_get();

}  // namespace mcp_server::http
