// Helpers for the connector tests: a real server on an ephemeral loopback
// port, a small blocking HTTP client and a hand-moved clock for the gate.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/server_thread.hpp"

namespace connector_test {

// Every server writes the connector's debug log into the temporary folder:
// give the whole test program a folder of its own instead of the shared one.
class PrivateTempFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    std::string pattern = std::filesystem::temp_directory_path() / "ra-connector-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      dir_ = pattern;
      ::setenv("TMPDIR", dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  std::optional<std::string> old_;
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

}  // namespace connector_test
