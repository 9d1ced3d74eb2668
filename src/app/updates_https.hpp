// The update check's HTTPS client (Beast over OpenSSL): GET requests with
// certificate and host name verification against the system's trust store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), at most
// 10 redirects in a row (each to an https address), a total deadline per
// request that covers resolving, connecting, the handshake, the redirects,
// sending and reading the whole body, and a cap on the body's size. The body
// is taken exactly as it arrives: no compressed encoding is asked for.
//
// A client may be shared by requests that run one after the other or at the
// same time; each request runs on a strand of the caller's executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace update_check {

struct FetchFailure {
  enum class Kind {
    kTimeout,      // no final response before the deadline
    kUnreachable,  // resolving, connecting, TLS, sending, too many redirects
    kStatus,       // a final status outside 200-299
    kBody,         // the body broke off or the deadline passed while it came
    kTooLarge,     // the body is longer than the cap
  };
  Kind kind = Kind::kUnreachable;
  int status = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpsClient {
 public:
  // Fails with OpenSSL's text when the TLS context cannot be set up.
  static common::Result<HttpsClient, std::string> create(std::chrono::milliseconds timeout);

  boost::asio::awaitable<common::Result<std::string, FetchFailure>> get(std::string url, Headers headers,
                                                                        std::size_t body_limit) const;

 private:
  HttpsClient(std::shared_ptr<boost::asio::ssl::context> tls, std::chrono::milliseconds timeout)
      : tls_(std::move(tls)), timeout_(timeout) {}

  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::milliseconds timeout_;
};

}  // namespace update_check
