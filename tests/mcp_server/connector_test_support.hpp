// Helpers for the connector tests: a real server on an ephemeral loopback
// port, a small blocking HTTP client and a hand-moved clock for the gate.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/server_thread.hpp"
#include "test_support.hpp"

namespace connector_test {

// Every server writes the connector's debug log into the user's runtime
// folder, and other files into the temporary folder: give the whole test
// program a folder of its own for both instead of the shared ones.
class PrivateTempFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = old;
    std::string pattern = std::filesystem::temp_directory_path() / "ra-connector-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      dir_ = pattern;
      ::setenv("TMPDIR", dir_.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    if (old_runtime_) ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  std::optional<std::string> old_;
  std::optional<std::string> old_runtime_;
};
inline ::testing::Environment* const kPrivateTempFolder =
    ::testing::AddGlobalTestEnvironment(new PrivateTempFolder);

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Server addresses: plain loopback, and loopback as an IPv4-mapped IPv6
// address, which the gate counts as another computer (every test client
// still connects to 127.0.0.1).
inline const std::string kLocal = "127.0.0.1:0";
inline const std::string kMappedLoopback = "[::ffff:127.0.0.1]:0";

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  common::Json json() const { return common::Json::parse(body); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection. Host is "127.0.0.1:<port>" unless the
// list names one (an empty name leaves Host out).
inline HttpReply send_request(unsigned short port, bhttp::verb method, const std::string& target,
                              const HeaderList& headers = {}, const std::string& body = "") {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{method, target, 11};
  bool host_given = false;
  for (const auto& [name, value] : headers) {
    if (common::ascii_lower(name) == "host") host_given = true;
    if (!name.empty()) req.insert(name, value);
  }
  if (!host_given) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  req.body() = body;
  if (!body.empty() || method == bhttp::verb::post) req.prepare_payload();
  bhttp::write(socket, req);

  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(method == bhttp::verb::head);
  bhttp::read(socket, buffer, parser);
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    std::string name = common::ascii_lower(std::string(field.name_string()));
    std::string value(field.value());
    auto [it, inserted] = reply.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }
  reply.body = parser.get().body();
  return reply;
}

inline HttpReply get(unsigned short port, const std::string& target, const HeaderList& headers = {}) {
  return send_request(port, bhttp::verb::get, target, headers);
}
inline HttpReply post(unsigned short port, const std::string& target, const std::string& body,
                      const HeaderList& headers = {}) {
  return send_request(port, bhttp::verb::post, target, headers, body);
}

// A server thread on its own runtime, stopped and joined on destruction.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<const mcp_server::http::Router> router, const std::string& address) {
    auto [sender, receiver] = mcp_server::shutdown_channel();
    auto bound = std::make_shared<std::promise<unsigned short>>();
    auto thread = mcp_server::spawn_server(address, std::move(router), std::move(receiver),
                                           [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); });
    if (!thread) throw std::runtime_error(thread.error());
    control_ = mcp_server::ServerControl(std::move(thread).value(), std::move(sender));
    auto ready = bound->get_future();
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      throw std::runtime_error("server did not bind");
    port_ = ready.get();
  }
  RunningServer(mcp_server::http::Router router, const std::string& address)
      : RunningServer(std::make_shared<const mcp_server::http::Router>(std::move(router)), address) {}
  ~RunningServer() { stop(); }

  unsigned short port() const { return port_; }
  void stop() { control_.stop_and_join(); }

 private:
  mcp_server::ServerControl control_;
  unsigned short port_ = 0;
};

// The gate's monotonic clock, moved by hand. Every instance starts hours
// after the previous one, so lockouts of earlier tests in the same process
// have expired.
class ManualGateClock {
 public:
  using Clock = std::chrono::steady_clock;
  ManualGateClock() {
    static int instances = 0;
    auto start = Clock::now() + std::chrono::hours(24 * ++instances);
    ticks_ = std::make_shared<std::atomic<Clock::rep>>(start.time_since_epoch().count());
    auto ticks = ticks_;
    mcp_server::pairing::set_gate_clock(
        [ticks] { return Clock::time_point(Clock::duration(ticks->load())); });
  }
  ~ManualGateClock() { mcp_server::pairing::set_gate_clock({}); }
  void advance(std::chrono::nanoseconds by) {
    ticks_->fetch_add(std::chrono::duration_cast<Clock::duration>(by).count());
  }

 private:
  std::shared_ptr<std::atomic<Clock::rep>> ticks_;
};

// Whether anything accepts connections on the loopback port.
inline bool port_answers(unsigned short port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// One server-sent event as a client reads it.
struct SseEvent {
  std::string event;  // empty for a comment (the keep-alive)
  std::string data;
};

// A GET that stays open: reads the status and headers, then the chunked
// body piece by piece, as events. Reads give up after the given time.
class StreamClient {
 public:
  StreamClient(unsigned short port, const std::string& target, const HeaderList& headers = {})
      : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string request = "GET " + target + " HTTP/1.1\r\n";
    bool host_given = false;
    for (const auto& [name, value] : headers) {
      if (name.empty() || common::ascii_lower(name) == "host") host_given = true;  // empty: no Host
      if (!name.empty()) request += name + ": " + value + "\r\n";
    }
    if (!host_given) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += "\r\n";
    asio::write(socket_, asio::buffer(request));
    while (raw_.find("\r\n\r\n") == std::string::npos)
      if (!read_more(std::chrono::seconds(5))) throw std::runtime_error("no response header");
    const std::size_t head_end = raw_.find("\r\n\r\n");
    const std::string head = raw_.substr(0, head_end);
    raw_.erase(0, head_end + 4);
    status = std::stoi(head.substr(9, 3));
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      std::size_t next = head.find("\r\n", line + 2);
      std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      auto colon = field.find(':');
      if (colon != std::string::npos)
        headers_[common::ascii_lower(field.substr(0, colon))] = std::string(common::trim(field.substr(colon + 1)));
      line = next;
    }
    chunked_ = header("transfer-encoding") == "chunked";
    if (!chunked_) {
      // A whole reply (a refusal): read it to its length.
      const std::size_t length = header("content-length").empty() ? 0 : std::stoul(header("content-length"));
      while (raw_.size() < length && read_more(std::chrono::seconds(5))) {
      }
      body_ = raw_.substr(0, length);
      ended_ = true;
    }
  }

  int status = 0;
  std::string header(const std::string& name) const {
    auto found = headers_.find(name);
    return found == headers_.end() ? std::string() : found->second;
  }
  const std::string& body() const { return body_; }

  // The next event (or comment), none when the stream ended or nothing came.
  std::optional<SseEvent> next_event(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      decode();
      auto end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        SseEvent event;
        std::size_t start = 0;
        while (start <= block.size()) {
          std::size_t stop = block.find('\n', start);
          std::string line = block.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
          if (line.rfind("event: ", 0) == 0) event.event = line.substr(7);
          else if (line.rfind("data: ", 0) == 0) event.data += (event.data.empty() ? "" : "\n") + line.substr(6);
          if (stop == std::string::npos) break;
          start = stop + 1;
        }
        return event;
      }
      if (ended_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_more(left)) return std::nullopt;
    }
  }

  // Whether the server ends the stream within the time (what is still
  // queued is read and dropped).
  bool ends_within(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      decode();
      body_.clear();
      if (ended_) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!read_more(left) && !ended_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
      }
    }
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // False on time-out; a closed connection ends the stream.
  bool read_more(std::chrono::milliseconds within) {
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::max<long>(1, within.count()))) != 1) return false;
    char buffer[4096];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec) {
      ended_ = true;
      return false;
    }
    raw_.append(buffer, n);
    return true;
  }

  void decode() {
    if (!chunked_) return;
    for (;;) {
      auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      if (raw_.size() < line_end + 2 + size + 2) return;
      body_ += raw_.substr(line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::map<std::string, std::string> headers_;
  std::string raw_;
  std::string body_;
  bool chunked_ = false;
  bool ended_ = false;
};

// A loopback port nothing listens on, kept for this test.
inline unsigned short free_port() { return test_support::unused_loopback_port(); }

// Polls until `done` holds or the time is up.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace connector_test
