/*
 * Performs HTTPS GET requests as coroutines, each under one deadline. HttpsClient::create builds
 * the TLS context that a client's requests share; get spawns fetch_on_strand on a fresh strand,
 * whose loop resolves, connects, shakes hands, sends and reads once per hop until a response is
 * final or a step fails. The loop and the timer's handler share a FetchState: the handler sets
 * expired and aborts whatever the loop waits on, and the loop then reads expired to tell a timeout
 * from an unreachable host. Results travel as FetchOutcome and become a Result at the end of get.
 */
#include "app/updates_https.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>
#include <optional>

#include "app/update_url.hpp"

namespace update_check {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Kind = FetchFailure::Kind;

constexpr int kMaxRedirects = 10;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// One request's deadline and the objects it must interrupt when it passes.
// The timer's handler holds the state, so it outlives the request's frame.
struct FetchState {
  explicit FetchState(const asio::any_io_executor& ex) : timer(ex), resolver(ex) {}
  asio::steady_timer timer;
  tcp::resolver resolver;
  // Null until the first hop's name has been resolved, then replaced on every hop, because each
  // connection needs a fresh TLS session object.
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
  bool expired = false;

  // Closes the socket without a TLS shutdown exchange, so it never waits. An operation pending on
  // the socket completes with an error, which is how the deadline wakes the request.
  void close_stream() {
    if (!stream) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).socket().close(ignored);
  }
};

// co_spawn needs a default-constructible result.
struct FetchOutcome {
  std::string body;
  std::optional<FetchFailure> failure;
};

FetchOutcome failed(Kind kind, int status = 0) { return FetchOutcome{{}, FetchFailure{kind, status}}; }

// Each address in turn, on a socket opened close-on-exec (Asio opens its
// own without the flag). Stops at a passed deadline, which closes the
// socket.
asio::awaitable<beast::error_code> connect_close_on_exec(FetchState& state,
                                                        const tcp::resolver::results_type& endpoints) {
  // The result when the list of addresses is empty; otherwise the error of the last address tried
  // is returned.
  beast::error_code ec = asio::error::host_not_found;
  auto& socket = beast::get_lowest_layer(*state.stream).socket();
  for (const auto& entry : endpoints) {
    // A deadline that closes the socket looks like one more failed address. Without this check the
    // loop would open a new socket after the deadline, with no timer left to interrupt it.
    if (state.expired) co_return asio::error::operation_aborted;
    beast::error_code ignored;
    // assign refuses a socket that is already open, so the one left by a failed attempt goes
    // first.
    socket.close(ignored);
    const tcp::endpoint endpoint = entry.endpoint();
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
    if (fd < 0) {
      ec = beast::error_code(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    // Until assign succeeds the descriptor belongs to this function and must be closed by hand;
    // afterwards the socket owns it.
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return ec;
  }
  co_return ec;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs on a strand, so the deadline's handler and the request never overlap.
asio::awaitable<FetchOutcome> fetch_on_strand(std::shared_ptr<asio::ssl::context> tls,
                                              std::chrono::milliseconds timeout, std::string address,
                                              Headers headers, std::size_t body_limit) {
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<FetchState>(ex);
  state->timer.expires_after(timeout);
  // A cancelled wait arrives here with an error set and must leave the state alone.
  state->timer.async_wait([state](const beast::error_code& ec) {
    if (ec) return;
    state->expired = true;
    state->resolver.cancel();
    state->close_stream();
  });
  // Runs on every way out of the coroutine. Cancelling the timer also lets its handler give up the
  // state early instead of holding it until the deadline.
  struct Finish {
    std::shared_ptr<FetchState> state;
    ~Finish() {
      state->timer.cancel();
      state->close_stream();
    }
  } finish{state};
  auto not_answered = [&] { return failed(state->expired ? Kind::kTimeout : Kind::kUnreachable); };

  auto url = parse_url(address);
  // Counts redirects already followed: with a limit of 10, the eleventh request may still be
  // answered, but a redirect in its response fails.
  for (int redirects = 0;; ++redirects) {
    // Certificates are verified on every hop, so a redirect may not leave https.
    if (!url || url->scheme != "https") co_return failed(Kind::kUnreachable);
    beast::error_code ec;
    const auto endpoints = co_await state->resolver.async_resolve(
        url->connect_host(), std::to_string(url->effective_port()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return not_answered();

    state->close_stream();
    state->stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *tls);
    SSL* ssl = state->stream->native_handle();
    const std::string host = url->connect_host();
    // The expected peer must be set before the handshake, which checks the certificate against it.
    // An IP address is matched against the certificate's address entries and sends no server name,
    // since that extension carries DNS names only.
    if (url->host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }

    ec = co_await connect_close_on_exec(*state, endpoints);
    if (ec) co_return not_answered();
    co_await state->stream->async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return not_answered();

    http::request<http::empty_body> request{http::verb::get, url->target, 11};
    request.set(http::field::host, url->authority());
    // set replaces a field of the same name, so a Host among the caller's headers wins over the
    // one above, and the last of two equal names is kept.
    for (const auto& [name, value] : headers) request.set(name, value);
    co_await http::async_write(*state->stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return not_answered();

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // Beast compares a declared Content-Length with the limit while it parses the header. Lifting
    // the limit here lets the status and any redirect be judged first; the real cap is set before
    // the body is read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(*state->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return not_answered();

    const int status = static_cast<int>(parser.get().result_int());
    const auto location = parser.get().find(http::field::location);
    // A redirect status without a Location falls through and is reported as kStatus, for example
    // with 302.
    if (is_redirect(status) && location != parser.get().end()) {
      if (redirects == kMaxRedirects) co_return failed(Kind::kUnreachable);
      // An unusable Location leaves url empty, which the check at the top of the loop turns into
      // kUnreachable. The redirect's body is never read, as its connection is dropped.
      url = resolve_location(*url, std::string_view(location->value().data(), location->value().size()));
      continue;
    }
    if (status < 200 || status > 299) co_return failed(Kind::kStatus, status);

    // Refuses by the declared length before reading on: with a cap of 1000, a length of 1001 fails
    // and 1000 passes. A chunked body declares none and is stopped by the parser's limit below.
    if (const auto length = parser.content_length(); length && *length > body_limit) {
      co_return failed(Kind::kTooLarge);
    }
    parser.body_limit(body_limit);
    // Needs the same buffer as the header read, which may already have taken in the start of the
    // body.
    co_await http::async_read(*state->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) co_return failed(Kind::kTooLarge);
    if (ec) co_return failed(Kind::kBody);
    co_return FetchOutcome{std::move(parser.get().body()), std::nullopt};
  }
}

}  // namespace

common::Result<HttpsClient, std::string> HttpsClient::create(std::chrono::milliseconds timeout) {
  try {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    return HttpsClient(std::move(tls), timeout);
  } catch (const boost::system::system_error& e) {
    return common::Err(std::string(e.what()));
  }
}

asio::awaitable<common::Result<std::string, FetchFailure>> HttpsClient::get(std::string url, Headers headers,
                                                                            std::size_t body_limit) const {
  const auto ex = co_await asio::this_coro::executor;
  // The request gets its own reference to the TLS context, so the context lives as long as the
  // request does.
  auto outcome = co_await asio::co_spawn(
      asio::make_strand(ex), fetch_on_strand(tls_, timeout_, std::move(url), std::move(headers), body_limit),
      asio::use_awaitable);
  if (outcome.failure) co_return common::Err(*outcome.failure);
  co_return std::move(outcome.body);
}

}  // namespace update_check
