// The isolated readers forked from the program's reader host: the host
// program installed next to the program, or the program itself started
// with its host flag where that is missing; real child processes.
#include "ingestion/extract/reader_host.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "ingestion/extract/markup.hpp"
#include "process_table.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kPage =
    "<html><head><title>Tide tables</title></head><body><h1>Harbour</h1><p>High water at 06:12, low water at "
    "12:30.</p><script>var hidden = 1;</script></body></html>";

struct HostForTest {
  explicit HostForTest(const char* program = "rodazavur-adure-reader") {
    ingestion::use_reader_host(std::string(RA_BINARY_DIR) + "/" + program);
  }
  ~HostForTest() { ingestion::use_reader_host(""); }
};

class ReaderHostProgram : public testing::TestWithParam<const char*> {};

TEST_P(ReaderHostProgram, ReadsAPageAsTheServiceWouldAndStartsAgainOnceGone) {
  const HostForTest host(GetParam());
  const std::string expected = ingestion::extract_text_from_html_string(kPage);
  ASSERT_FALSE(expected.empty());
  auto first = ingestion::run_isolated(ingestion::IsolatedTask::html_text, kPage);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, expected);
  const int pid = ingestion::reader_host_pid();
  ASSERT_GT(pid, 0) << "the page was not read through a host";

  // A host that died (killed, say) is replaced at the next page.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto second = ingestion::run_isolated(ingestion::IsolatedTask::html_text, kPage);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, expected);
  EXPECT_GT(ingestion::reader_host_pid(), 0);
  EXPECT_NE(ingestion::reader_host_pid(), pid);
}

INSTANTIATE_TEST_SUITE_P(ReaderHost, ReaderHostProgram, testing::Values("rodazavur-adure-reader", "rodazavur-adure"),
                         [](const auto& info) { return std::string(info.index == 0 ? "OwnProgram" : "TheProgramItself"); });

TEST(ReaderHost, EndsAReaderPastItsLimitsAndSaysWhy) {
  const HostForTest host;
  ingestion::IsolationLimits small;
  small.reply_bytes = 8;
  ingestion::IsolationLimits no_time;
  no_time.wall_time = 0s;
  // Long enough to parse that the host's clock, not the reader, ends it.
  std::string long_page = "<html><body>";
  for (int i = 0; i < 300000; ++i) long_page += "<p>slack water</p>";
  struct Case {
    const char* what;
    ingestion::IsolatedTask task;
    const std::string* page;
    ingestion::IsolationLimits limits;
    std::string error_start;
  };
  const Case cases[] = {
      {"a reply over its size", ingestion::IsolatedTask::html_text, &kPage, small, "the reader sent more than 8 bytes"},
      {"a reader out of time", ingestion::IsolatedTask::html_text, &long_page, no_time,
       "the reader did not finish within 0 s"},
      {"a task the reader fails at", static_cast<ingestion::IsolatedTask>(99), &kPage, {},
       "the reader failed (exit code 2)"},
  };
  for (const Case& c : cases) {
    auto result = ingestion::run_isolated(c.task, *c.page, c.limits);
    ASSERT_FALSE(result.ok()) << c.what << ": " << *result;
    EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << c.what << ": " << result.error();
  }
  // The host goes on after each.
  auto after = ingestion::run_isolated(ingestion::IsolatedTask::html_text, kPage);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, ingestion::extract_text_from_html_string(kPage));
}

// A page long enough to parse that a test can act while its reader runs.
const std::string& long_page() {
  static const std::string page = [] {
    std::string text = "<html><body>";
    for (int i = 0; i < 600000; ++i) text += "<p>slack water " + std::to_string(i) + "</p>";
    return text + "</body></html>";
  }();
  return page;
}

// The reader the host runs now, once one runs; -1 when none came in time.
pid_t wait_for_reader_of(pid_t host) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto children = test_support::child_processes(host);
    if (!children.empty()) return children.front();
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

pid_t start_host_with_a_page() {
  auto first = ingestion::run_isolated(ingestion::IsolatedTask::html_text, kPage);
  EXPECT_TRUE(first.ok()) << first.error();
  return ingestion::reader_host_pid();
}

// A host SIGKILLed while its reader parsed left a stub ("the reader ended
// in an unknown way") for a page that was never at fault.
TEST(ReaderHost, APageIsReadInFullWhenItsHostIsKilledWhileItsReaderParses) {
  const HostForTest host;
  const std::string expected = ingestion::extract_text_from_html_string(long_page());
  const pid_t first_host = start_host_with_a_page();
  ASSERT_GT(first_host, 0);
  auto reading = std::async(std::launch::async, [] {
    return ingestion::run_isolated(ingestion::IsolatedTask::html_text, long_page());
  });
  const pid_t reader = wait_for_reader_of(first_host);
  ASSERT_GT(reader, 0) << "no reader started";
  ASSERT_EQ(::kill(first_host, SIGKILL), 0);
  // The reader dies with its host, and the page is read again elsewhere.
  EXPECT_TRUE(test_support::wait_until_gone(reader, 10s)) << "the reader outlived its host";
  auto result = reading.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, expected);
  EXPECT_GT(ingestion::reader_host_pid(), 0);
  EXPECT_NE(ingestion::reader_host_pid(), first_host);
}

// A stopped host made every page wait for it and was never replaced.
TEST(ReaderHost, AHostThatDoesNotAnswerIsKilledAndReplacedOnce) {
  struct Case {
    const char* what;
    bool while_reading;  // stopped while its reader parses, or before the request
  };
  for (const Case c : {Case{"stopped before the pages", false}, Case{"stopped while a reader parses", true}}) {
    SCOPED_TRACE(c.what);
    const HostForTest host;
    const pid_t stopped = start_host_with_a_page();
    ASSERT_GT(stopped, 0);
    const std::string expected = ingestion::extract_text_from_html_string(kPage);
    std::vector<std::future<common::Result<std::string, std::string>>> pages;
    if (c.while_reading) {
      pages.push_back(std::async(std::launch::async, [] {
        return ingestion::run_isolated(ingestion::IsolatedTask::html_text, long_page());
      }));
      ASSERT_GT(wait_for_reader_of(stopped), 0);
    }
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    for (int i = 0; i < 3; ++i)
      pages.push_back(std::async(std::launch::async, [] {
        return ingestion::run_isolated(ingestion::IsolatedTask::html_text, kPage);
      }));
    for (std::size_t i = 0; i < pages.size(); ++i) {
      auto result = pages[i].get();
      ASSERT_TRUE(result.ok()) << result.error();
      if (!c.while_reading || i > 0) {
        EXPECT_EQ(*result, expected);
      }
    }
    // The stopped host is gone (killed and reaped), one host replaced it,
    // and the next page goes to that one.
    EXPECT_TRUE(test_support::process_gone(stopped));
    const pid_t replacement = ingestion::reader_host_pid();
    EXPECT_GT(replacement, 0);
    EXPECT_NE(replacement, stopped);
    auto later = ingestion::run_isolated(ingestion::IsolatedTask::html_text, kPage);
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(ingestion::reader_host_pid(), replacement);
  }
}

// A listening socket opened without close-on-exec, as a library might.
struct LeakySocket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  LeakySocket() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~LeakySocket() { ::close(fd); }
  std::string target() const {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
};

// The host and its readers held the service's listening socket and its
// agents' connections: a copy outlived the service and kept its port.
TEST(ReaderHost, NeitherTheHostNorAnyReaderHoldsADescriptorOfTheService) {
  const LeakySocket leaky;
  ASSERT_EQ(leaky.target().rfind("socket:", 0), 0u);
  // A reader forked from this process itself: it lists what it holds.
  auto listed = ingestion::run_isolated([] {
    std::string held;
    for (const auto& [fd, target] : test_support::open_descriptors(::getpid()))
      if (fd >= 3) held += target + "\n";
    return held;
  });
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->find("socket:"), std::string::npos) << *listed;

  const HostForTest host;
  auto reading = std::async(std::launch::async, [] {
    return ingestion::run_isolated(ingestion::IsolatedTask::html_text, long_page());
  });
  pid_t host_pid = -1;
  for (int i = 0; i < 30000 && host_pid <= 0; ++i, std::this_thread::sleep_for(1ms))
    host_pid = ingestion::reader_host_pid();
  ASSERT_GT(host_pid, 0);
  const pid_t reader = wait_for_reader_of(host_pid);
  ASSERT_GT(reader, 0);
  // The host holds its own socket to this process and nothing else of it;
  // the reader holds no socket at all.
  const auto host_sockets = test_support::open_sockets(host_pid);
  EXPECT_EQ(host_sockets.size(), 1u);
  EXPECT_FALSE(host_sockets.contains(leaky.target()));
  // (Looked at until the reader is past its first steps: a fork starts
  // with all its parent holds.)
  for (int i = 0; i < 200 && !test_support::open_sockets(reader).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test_support::open_sockets(reader), std::set<std::string>{});
  auto result = reading.get();
  ASSERT_TRUE(result.ok()) << result.error();
}

}  // namespace
