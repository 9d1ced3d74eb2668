/*
 * Picks a handler by exact path, then by method, and lets layers run around it. MethodRouter turns
 * its two handlers into one, Router stores that under a path, and layer() replaces stored handlers
 * by wrapped ones, so the order of the building calls decides what a layer covers. At request time
 * handle() only looks up and awaits.
 */
#include "mcp_server/http_router.hpp"

namespace mcp_server::http {
namespace {

constexpr const char* kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

asio::awaitable<Reply> ready(Reply reply) { co_return reply; }

// Holds layer and inner in its own frame: the layer gets inner by reference and may use it across
// suspensions until it finishes.
asio::awaitable<Reply> run_layer(Layer layer, Handler inner, RequestContext& ctx) {
  Reply reply = co_await layer(ctx, inner);
  co_return reply;
}

Handler wrap(const Layer& layer, Handler inner) {
  return [layer, inner](RequestContext& ctx) { return run_layer(layer, inner, ctx); };
}

asio::awaitable<Reply> dispatch_methods(Handler get, Handler post, std::string allow,
                                        RequestContext& ctx) {
  const bhttp::verb method = ctx.method();
  if (get && (method == bhttp::verb::get || method == bhttp::verb::head)) {
    Reply reply = co_await get(ctx);
    co_return reply;
  }
  if (post && method == bhttp::verb::post) {
    Reply reply = co_await post(ctx);
    co_return reply;
  }
  Response refused = empty_response(bhttp::status::method_not_allowed);
  refused.set(bhttp::field::allow, allow);
  co_return refused;
}

asio::awaitable<Reply> not_found(RequestContext&) {
  co_return empty_response(bhttp::status::not_found);
}

asio::awaitable<Reply> cors_run(Handler next, RequestContext& ctx) {
  // Answered without calling next, since a route's method dispatch would refuse OPTIONS with 405.
  if (ctx.method() == bhttp::verb::options) {
    Response preflight = empty_response(bhttp::status::ok);
    preflight.set(bhttp::field::access_control_allow_origin, "*");
    preflight.set(bhttp::field::access_control_allow_methods, "GET");
    preflight.set(bhttp::field::access_control_allow_headers, "*");
    preflight.set(bhttp::field::vary, kCorsVary);
    co_return preflight;
  }
  Reply reply = co_await next(ctx);
  // set() replaces an origin header from inside, while insert() adds a Vary line beside one
  // already there. A streamed reply is covered too, as its header goes out only after this
  // returns.
  reply.response.set(bhttp::field::access_control_allow_origin, "*");
  reply.response.insert(bhttp::field::vary, kCorsVary);
  co_return reply;
}

}  // namespace

std::string_view RequestContext::target() const {
  auto t = header().target();
  return {t.data(), t.size()};
}

std::string_view RequestContext::path() const {
  std::string_view t = target();
  return t.substr(0, t.find('?'));
}

std::string_view RequestContext::query() const {
  std::string_view t = target();
  // Only the first "?" divides: "/a?b?c" has path "/a" and query "b?c".
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_loopback(const std::optional<tcp::endpoint>& client) {
  return client && is_loopback(client->address());
}

bool is_usable_header_text(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// An empty result means absent or not plain text; a caller that must tell them apart looks the
// field up itself. The view lives only as long as the headers.
std::optional<std::string_view> usable_header(const Headers& headers, std::string_view name) {
  auto found = headers.find(beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return std::nullopt;
  std::string_view value(found->value().data(), found->value().size());
  if (!is_usable_header_text(value)) return std::nullopt;
  return value;
}

Handler immediate(std::function<Reply(RequestContext&)> fn) {
  return [fn](RequestContext& ctx) { return ready(fn(ctx)); };
}

Response empty_response(bhttp::status status) {
  Response res{status, 11};
  res.content_length(0);
  return res;
}

Response text_response(bhttp::status status, std::string body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  res.prepare_payload();
  return res;
}

Response json_response(bhttp::status status, const common::Json& body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

MethodRouter& MethodRouter::get(Handler handler) {
  get_ = std::move(handler);
  return *this;
}

MethodRouter& MethodRouter::post(Handler handler) {
  post_ = std::move(handler);
  return *this;
}

Handler MethodRouter::into_handler() const {
  // With both handlers this becomes "GET,HEAD,POST". It and the handlers are copied into the
  // closure, so later get() or post() calls do not reach routes already made.
  std::string allow;
  if (get_) allow = "GET,HEAD";
  if (post_) allow += allow.empty() ? "POST" : ",POST";
  Handler get = get_;
  Handler post = post_;
  return [get, post, allow](RequestContext& ctx) { return dispatch_methods(get, post, allow, ctx); };
}

Router::Router() : fallback_(not_found) {}

Router& Router::route(const std::string& path, const MethodRouter& methods) {
  routes_[path] = methods.into_handler();
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

// The last layer added runs first: layer(a), then layer(b) gives b, a, handler.
Router& Router::layer(const Layer& layer) {
  for (auto& [path, handler] : routes_) handler = wrap(layer, handler);
  fallback_ = wrap(layer, fallback_);
  return *this;
}

// On an equal path the other router's handler wins. Merged routes keep the layers they had there
// and gain none applied here before.
Router& Router::merge(const Router& other) {
  for (const auto& [path, handler] : other.routes_) routes_[path] = handler;
  return *this;
}

asio::awaitable<Reply> Router::handle(RequestContext& ctx) const {
  // The map's transparent comparison takes the view without building a string. The handler is used
  // by reference, so routes must not change while a request runs.
  auto found = routes_.find(ctx.path());
  const Handler& handler = found != routes_.end() ? found->second : fallback_;
  Reply reply = co_await handler(ctx);
  co_return reply;
}

Layer cors_any_origin_get() {
  return [](RequestContext& ctx, const Handler& next) { return cors_run(next, ctx); };
}

}  // namespace mcp_server::http
