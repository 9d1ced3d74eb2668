// Serves a Router on an accepting socket: HTTP/1.1 with keep-alive, one
// coroutine per connection (each on its own strand), the peer address given
// to every request. A connection is kept open only when the request was read
// whole and the reply was not a stream. Connections past the caps of
// ConnectionLimits are answered 503 with Retry-After and closed as soon as
// they are accepted, unless a loopback one can take the place of a
// connection waiting for a request;
// a connection that sends no whole header in time after opening, stays
// silent after a reply, sends its header too slowly, or stalls a body or a
// reply past its deadline is closed.
#pragma once

#include <memory>

#include "mcp_server/connection_limits.hpp"
#include "mcp_server/http_router.hpp"

namespace mcp_server::http {

// Accepts connections until the acceptor fails or is closed; answers the
// error that ended it (operation_aborted after a close).
// `runtime` is the io_context the acceptor runs on: streamed replies are
// woken from other threads only while it still exists.
asio::awaitable<boost::system::error_code> serve_listener(std::shared_ptr<tcp::acceptor> acceptor,
                                                          std::shared_ptr<const Router> router,
                                                          std::weak_ptr<asio::io_context> runtime,
                                                          ConnectionLimits limits = {});

}  // namespace mcp_server::http
