// The processes the real service starts for its work (the reader host and
// its readers) hold nothing of the service and end with it: killed in the
// middle of a page, the service leaves no process behind and starts again
// at once on the same folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "../mcp_server/connector_test_support.hpp"
#include "process_table.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

struct Installation {
  test_support::TempDir scratch;
  std::uint16_t port = e2e::free_port();
  Env env;
  Installation() : env(e2e::installation_env(scratch.path(), port)) {}

  bool wait_until_serving(e2e::Program& service) const {
    return service.wait_for_output("[Vellumark] MCP server started successfully on 0.0.0.0:" + std::to_string(port),
                                   120s) &&
           service.wait_for_output("[Vellumark] File watcher started", 60s);
  }

  // A page that takes its reader a while, moved into the folder whole.
  void add_long_page() const {
    std::string page = "<html><body>";
    for (int i = 0; i < 1'000'000; ++i) page += "<p>slack water " + std::to_string(i) + "</p>";
    page += "</body></html>";
    const fs::path outside = scratch.path() / "page.html";
    test_support::write_file(outside, page);
    fs::rename(outside, scratch.path() / "vault" / "page.html");
  }
};

// An agent's connection the service has accepted and holds.
struct AgentConnection {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit AgentConnection(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~AgentConnection() { ::close(fd); }
};

struct HostAndReader {
  pid_t host = -1;
  pid_t reader = -1;
};

// The service's reader host once one of its readers runs.
HostAndReader wait_for_a_reader(pid_t service) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t child : test_support::child_processes(service)) {
      if (test_support::process_stat(child).name != "ra-reader-host") continue;
      const auto readers = test_support::child_processes(child);
      if (!readers.empty()) return {child, readers.front()};
    }
    std::this_thread::sleep_for(2ms);
  }
  return {};
}

// The reader host and its readers held the connector's listening socket
// and an agent's open connection; the service's own descriptors were not
// all close-on-exec.
TEST(ServiceChildren, NoChildHoldsTheServicesSocketsAndEveryDescriptorIsCloseOnExec) {
  const Installation installation;
  e2e::Program service(installation.scratch.path(), {"--service"}, installation.env);
  ASSERT_TRUE(installation.wait_until_serving(service)) << service.out() << service.err();
  const AgentConnection agent(installation.port);
  EXPECT_EQ(connector_test::get(installation.port, "/health").status, 200);
  installation.add_long_page();
  const HostAndReader children = wait_for_a_reader(service.pid());
  ASSERT_GT(children.reader, 0) << service.out() << service.err();

  const auto service_sockets = test_support::open_sockets(service.pid());
  EXPECT_GE(service_sockets.size(), 3u);  // the listener, the agent's connection, the host's socket at least
  for (pid_t child : {children.host, children.reader}) {
    for (const auto& socket : test_support::open_sockets(child))
      EXPECT_FALSE(service_sockets.contains(socket)) << "process " << child << " holds the service's " << socket;
  }
  const auto kept = test_support::descriptors_kept_across_exec(service.pid());
  EXPECT_TRUE(kept.empty()) << "descriptors without close-on-exec:\n" << testing::PrintToString(kept);
  EXPECT_EQ(service.signal_and_wait(SIGTERM, 60s).exit_status, 0);
  EXPECT_TRUE(test_support::wait_until_gone(children.host, 5s));
}

// SIGKILLed while a page was parsed, the service left its host and readers
// behind holding its port and its single-instance lock; the next start
// took itself for a duplicate and exited.
TEST(ServiceChildren, AServiceKilledWhileAPageIsParsedLeavesNothingBehindAndStartsAgainAtOnce) {
  const Installation installation;
  {
    e2e::Program service(installation.scratch.path(), {"--service"}, installation.env);
    ASSERT_TRUE(installation.wait_until_serving(service)) << service.out() << service.err();
    installation.add_long_page();
    const HostAndReader children = wait_for_a_reader(service.pid());
    ASSERT_GT(children.reader, 0) << service.out() << service.err();
    // Stopped, the host can end only by the signal its parent's death sends.
    ASSERT_EQ(::kill(children.host, SIGSTOP), 0);
    service.signal_and_wait(SIGKILL, 10s);
    EXPECT_TRUE(test_support::wait_until_gone(children.host, 5s)) << "the reader host outlived the service";
    EXPECT_TRUE(test_support::wait_until_gone(children.reader, 5s)) << "a reader outlived the service";
  }
  e2e::Program again(installation.scratch.path(), {"--service"}, installation.env);
  ASSERT_TRUE(installation.wait_until_serving(again)) << again.out() << again.err();
  EXPECT_EQ(connector_test::get(installation.port, "/health").status, 200);
  EXPECT_EQ(again.out().find("Another instance"), std::string::npos) << again.out();
  EXPECT_EQ(again.signal_and_wait(SIGTERM, 60s).exit_status, 0) << again.err();
}

}  // namespace
