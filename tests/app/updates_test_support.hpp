// Test parts for the update check: minisign signing keys made with
// libsodium, a certificate authority and server certificate made with
// OpenSSL, a loopback HTTPS server that serves scripted replies, and a way
// to run a coroutine to its end.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/minisign.hpp"
#include "common/asio.hpp"
#include "common/descriptors.hpp"

namespace updates_test {

namespace asio = boost::asio;

// Runs a coroutine on a fresh io_context until it ends and returns its value.
template <class T>
T run_async(asio::awaitable<T> task) {
  // The optional lets T do without a default constructor. Capturing these locals by reference
  // works because io.run() returns before they go out of scope.
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  // This comes before the result is read: if the task threw, the optional is still empty.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A separate overload is needed because std::optional<void> cannot exist.
inline void run_async(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// A minisign key pair; signs the way the release tooling does.
class SigningKey {
 public:
  SigningKey() {
    // sodium_init returns 1 if the library is already set up, so only a negative value is a
    // failure and a test may create several keys.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(public_key_, secret_key_);
    randombytes_buf(key_id_, sizeof key_id_);
  }

  // The trusted-key line: the Base64 of the public key file.
  std::string key_text() const {
    // The key line holds 2 bytes of algorithm, 8 of key id and 32 of key: 42 bytes, or 56 Base64
    // characters. The whole two-line file is then encoded once more.
    std::string key_bin = "Ed" + bytes(key_id_, 8) + bytes(public_key_, 32);
    const std::string file =
        "untrusted comment: minisign public key: test\n" + minisign::encode_base64(key_bin) + "\n";
    return minisign::encode_base64(file);
  }

  // The minisign signature file for `content`.
  std::string signature_file(std::string_view content, bool prehashed = true,
                             const std::string& trusted_comment = "timestamp:1792206650\tfile:latest.json") const {
    unsigned char sig[crypto_sign_BYTES];
    // The prehashed form signs a 64-byte BLAKE2b digest of the content, the legacy form the
    // content itself. The marker "ED" or "Ed" in front of the key id tells a verifier which one it
    // has.
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()),
                         content.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_key_);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                           secret_key_);
    }
    const std::string sig_bin = std::string(prehashed ? "ED" : "Ed") + bytes(key_id_, 8) + bytes(sig, 64);
    // The second signature covers the first one plus the comment text without its "trusted
    // comment: " label, so neither can be changed or exchanged alone.
    const std::string global_message = bytes(sig, 64) + trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key_);
    return "untrusted comment: signature from minisign secret key\n" + minisign::encode_base64(sig_bin) +
           "\ntrusted comment: " + trusted_comment + "\n" + minisign::encode_base64(bytes(global, 64)) + "\n";
  }

  // The signature document as the update server serves it.
  std::string sign(std::string_view content, bool prehashed = true) const {
    return minisign::encode_base64(signature_file(content, prehashed));
  }

 private:
  // The explicit length matters: keys and signatures are binary and may contain zero bytes.
  static std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id_[8];
};

// A certificate authority and one server certificate it issued.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  // `subject_alt_names` as in OpenSSL's configuration: "DNS:localhost,IP:127.0.0.1".
  static TestPki make(const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1") {
    // Builds the authority first, since the server certificate takes its issuer name and key
    // identifier from it and is signed with its key. The results are PEM text, so the OpenSSL
    // objects can be freed before returning.
    TestPki pki;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = new_cert(ca_key, "Loopback Test CA", 1);
    // Issuer and subject are the same here, which makes the authority self-signed.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid:always" extension copies this identifier from the authority,
    // so it has to be in place by then.
    add_ext(ca, ca, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the extensions; one added afterwards would
    // invalidate it.
    X509_sign(ca, ca_key, EVP_sha256());

    X509* server = new_cert(server_key, "localhost", 2);
    X509_set_issuer_name(server, X509_get_subject_name(ca));
    add_ext(ca, server, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(ca, server, NID_key_usage, "critical,digitalSignature");
    add_ext(ca, server, NID_ext_key_usage, "serverAuth");
    add_ext(ca, server, NID_subject_alt_name, subject_alt_names.c_str());
    add_ext(ca, server, NID_authority_key_identifier, "keyid:always");
    X509_sign(server, ca_key, EVP_sha256());

    pki.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca); });
    pki.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server); });
    pki.server_key_pem =
        pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, server_key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    return pki;
  }

 private:
  static X509* new_cert(EVP_PKEY* key, const char* common_name, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until a day from now, which leaves room for a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
  }

  static void add_ext(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    // The context gives the extension code both certificates: "hash" reads the subject's key,
    // "keyid" the issuer's identifier.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }

  template <class F>
  static std::string pem(F write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // data points into memory owned by the BIO, so the text is copied out before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  }
};

// What the server answers on one path.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool stall_body = false;             // send the headers and half the body, then nothing
  // Runs on the server's only thread, so while it blocks no other connection makes progress. The
  // lock is not held at that point, so it may call route() or requests().
  std::function<void()> while_open;    // run once the request has come, before the answer
};

inline Reply redirect_to(std::string location, int status = 302) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct RecordedRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

// An HTTPS server on 127.0.0.1 with an ephemeral port, on its own thread.
// Paths without a reply answer 404.
class HttpsTestServer {
 public:
  // Listens and stores the port before the thread starts, so url() is usable once the constructor
  // returns, and a client that connects early waits in the listen queue.
  explicit HttpsTestServer(const TestPki& pki) : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    tls_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, so servers running at once do not collide.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    common::set_close_on_exec(acceptor_.native_handle());  // a child a test starts holds none of the server's
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~HttpsTestServer() {
    // run() returns after the handler it is in, dropping waits such as a stalled reply. The join
    // then keeps the thread from touching members that are being destroyed.
    io_.stop();
    thread_.join();
  }

  // A later call for the same path replaces the earlier reply. The path is matched against the
  // whole request target, query included.
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }

  // Returns a copy taken under the lock, because the server thread may append at the same time.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      common::set_close_on_exec(socket.native_handle());
      // Each connection gets its own coroutine, so a delayed or stalled reply does not hold up the
      // next accept.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Serves one request and closes. Errors land in ec instead of being thrown; if the handshake or
  // the read fails, as when the client rejects the certificate, the connection ends and nothing is
  // recorded.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    Stream stream(std::move(socket), tls_);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::empty_body> request;
    co_await boost::beast::http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    RecordedRequest recorded;
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent more than once keeps only its last value.
      recorded.headers[name] = std::string(field.value());
    }
    Reply reply;
    reply.status = 404;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any delay or answer, so a test sees the request even if the client gives
      // up waiting. The reply is copied, so the lock can be released before the slow steps.
      requests_.push_back(recorded);
      if (auto it = routes_.find(recorded.target); it != routes_.end()) reply = it->second;
    }

    if (reply.while_open) reply.while_open();
    asio::steady_timer timer(io_);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // The length announced is that of the full body even when it will stall: for 10 bytes the
    // client is told 10, receives 5 and keeps waiting for the rest.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string sent = reply.stall_body ? head + reply.body.substr(0, reply.body.size() / 2) : head + reply.body;
    co_await asio::async_write(stream, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
    if (reply.stall_body) {
      // Holds the connection open for up to a minute, so the client sees silence and not a closed
      // connection.
      timer.expires_after(std::chrono::seconds(60));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards routes_ and requests_, which the test's thread and the server thread share; mutable so
  // that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace updates_test
