// The isolated readers forked from the program's reader host: the host
// program installed next to the program, or the program itself started
// with its host flag where that is missing; real child processes.
#include "ingestion/extract/reader_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "ingestion/extract/markup.hpp"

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

}  // namespace
