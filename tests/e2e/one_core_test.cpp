// The real service pinned to one core, as on a one-vCPU machine, in a
// container or under a service manager's CPU affinity: agents' calls that
// block a server thread (every tool call) and calls that do not (the health
// route) follow one another, on kept and on fresh connections and through
// an agent's own client (a session, replies as server-sent events), and
// every one is answered.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "../mcp_server/agent_server_fixture.hpp"
#include "../mcp_server/connector_test_support.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using connector_test::HttpReply;

// Pins the calling thread to the first core it may use; a child started
// meanwhile inherits that. Puts the old set back at the end.
class OneCore {
 public:
  OneCore() {
    CPU_ZERO(&old_);
    if (::sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &one);
        core_ = cpu;
        break;
      }
    }
    pinned_ = core_ >= 0 && ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCore() {
    if (pinned_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  bool pinned() const { return pinned_; }
  int core() const { return core_; }

 private:
  cpu_set_t old_;
  int core_ = -1;
  bool pinned_ = false;
};

// The cores a process may run on, as /proc says them ("8", "0-3").
std::string allowed_cores(pid_t pid) {
  const std::string status = test_support::read_file("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "Cpus_allowed_list:";
  const auto at = status.find(key);
  if (at == std::string::npos) return "";
  const auto start = status.find_first_not_of(" \t", at + key.size());
  return status.substr(start, status.find('\n', start) - start);
}

// One request that must be answered within `limit`; none when it is not
// (the service is then killed, which ends the wait).
std::optional<HttpReply> answered_within(e2e::Program& service, std::chrono::seconds limit,
                                         std::function<HttpReply()> request) {
  auto reply = std::async(std::launch::async, std::move(request));
  if (reply.wait_for(limit) != std::future_status::ready) {
    ::kill(service.pid(), SIGKILL);
    try {
      reply.get();
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  try {
    return reply.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the request failed: " << e.what();
    return std::nullopt;
  }
}

// One connection kept open from request to request, as agents' clients
// keep theirs.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : port_(port), socket_(ioc_) {
    socket_.connect(connector_test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  HttpReply post(const std::string& target, const std::string& body, const connector_test::HeaderList& headers) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(bhttp::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket_, buffer_, parser);
    HttpReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = parser.get().body();
    return reply;
  }

 private:
  std::uint16_t port_;
  boost::asio::io_context ioc_;
  connector_test::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string tool_call(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

TEST(OneCore, AServicePinnedToOneCoreAnswersEveryCallOfAHundredInARow) {
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  const auto port = e2e::free_port();
  const std::map<std::string, std::string> env = e2e::installation_env(scratch.path(), port);
  const std::string garden = vault + "/garden.md";
  test_support::write_file(garden, "Tomatoes need six hours of sun and water every morning.");

  std::optional<e2e::Program> service;
  {
    OneCore pin;
    ASSERT_TRUE(pin.pinned());
    service.emplace(scratch.path(), std::vector<std::string>{"--service"}, env);
    ASSERT_EQ(allowed_cores(service->pid()), std::to_string(pin.core()));
  }
  ASSERT_TRUE(service->wait_for_file_text(scratch.path() / "vellumark_mcp_debug.log",
                                          "Event ingestion-status: {\"file_path\":\"" + garden +
                                              "\",\"status\":\"completed\""))
      << service->out() << service->err();

  const std::string token = e2e::grant_agent(scratch.path(), "one-core", false, true, false);
  ASSERT_FALSE(token.empty());
  const connector_test::HeaderList headers = {{"User-Agent", "one-core"}, {"Authorization", "Bearer " + token}};

  KeptConnection kept(port);
  for (int call = 0; call < 100; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    std::function<HttpReply()> request;
    std::function<void(const HttpReply&)> check;
    switch (call % 4) {
      case 0:  // the search the agents make most, a blocking tool call, on a kept connection
        request = [&, call] {
          return kept.post("/mcp", tool_call(call, "search_memory", R"({"query":"tomatoes","mode":"semantic"})"),
                           headers);
        };
        check = [](const HttpReply& reply) {
          EXPECT_TRUE(reply.json()["result"]["structuredContent"]["results"].is_array()) << reply.body;
        };
        break;
      case 2:  // the same on a connection of its own
        request = [&, call] {
          return connector_test::post(port, "/mcp", tool_call(call, "search_memory", R"({"query":"tomatoes"})"),
                                      headers);
        };
        check = [](const HttpReply& reply) {
          const auto results = reply.json()["result"]["structuredContent"]["results"];
          ASSERT_EQ(results.size(), 1u) << reply.body;
        };
        break;
      case 1:
        request = [&, call] {
          return connector_test::post(port, "/mcp", tool_call(call, "get_index_status", "{}"), headers);
        };
        check = [](const HttpReply& reply) {
          EXPECT_TRUE(reply.json()["result"].contains("structuredContent")) << reply.body;
        };
        break;
      default:  // no tool: the health route runs no blocking handler
        request = [&] { return connector_test::get(port, "/health"); };
        check = [](const HttpReply& reply) { EXPECT_EQ(reply.json()["status"], "healthy") << reply.body; };
        break;
    }
    auto reply = answered_within(*service, std::chrono::seconds(20), request);
    ASSERT_TRUE(reply) << "no answer in 20 s" << service->out();
    ASSERT_EQ(reply->status, 200) << reply->body;
    check(*reply);
  }
  // An agent's own client: a session, replies as server-sent events.
  const std::filesystem::path client_dir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";
  for (int run = 0; run < 2; ++run) {
    const common::Json out = agent_server_test::run_json_client(
        "cd '" + client_dir.string() + "' && timeout 60 node search_memory.mjs http://127.0.0.1:" +
            std::to_string(port) + "/mcp " + token + " tomatoes hybrid",
        scratch.path() / "client.err");
    ASSERT_TRUE(out.is_object()) << test_support::read_file(scratch.path() / "client.err") << service->out();
    EXPECT_EQ(out["json"]["structuredContent"]["results"].size(), 1u) << out.dump();
  }
  service->stop();
}

}  // namespace
