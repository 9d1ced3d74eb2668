// A parser run in a child process: whatever it does ends there, and the
// caller gets its bytes or a reason. Real child processes.
#include "ingestion/extract/isolated_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(IsolatedReader, GivesTheChildsBytesOrWhyThereAreNone) {
  // Processor time ends a busy child; the wall clock, one that waits. The
  // wall-clock limit is wide except where it is the limit under test, so a
  // busy machine cannot turn one ending into the other.
  ingestion::IsolationLimits quick;
  quick.cpu_time = 1s;
  quick.wall_time = 120s;
  quick.reply_bytes = 1 << 20;
  quick.address_space_bytes = std::size_t{1} << 30;
  ingestion::IsolationLimits waiting = quick;
  waiting.wall_time = 2s;
  struct Case {
    const char* what;
    std::function<std::string()> work;
    std::string expected;  // the reply, or the start of the error
    bool ok;
    const ingestion::IsolationLimits* limits = nullptr;
  };
  std::vector<Case> cases = {
      {"a reply", [] { return std::string("sheets\0and bytes", 16); }, std::string("sheets\0and bytes", 16), true},
      {"an empty reply", [] { return std::string(); }, "", true},
      {"a crash", []() -> std::string { std::abort(); }, "the reader was ended by signal 6", false},
      {"an escaping exception", []() -> std::string { throw std::runtime_error("x"); },
       "the reader failed (exit code 2)", false},
      {"a busy loop",
       []() -> std::string {
         volatile unsigned long n = 0;
         for (;;) n = n + 1;
       },
       "the reader was ended by signal", false},
      {"a hang", []() -> std::string {
         for (;;) std::this_thread::sleep_for(1h);
       },
       "the reader did not finish within 2 s", false, &waiting},
      {"too much", [] { return std::string(2 << 20, 'x'); }, "the reader sent more than 1048576 bytes", false},
  };
  if (!kSanitized)
    cases.push_back({"endless allocation",
                     []() -> std::string {
                       std::vector<std::string> kept;
                       for (;;) kept.emplace_back(std::size_t{64} << 20, 'x');
                     },
                     "the reader", false});
  for (const Case& c : cases) {
    auto result = ingestion::run_isolated(c.work, c.limits ? *c.limits : quick);
    ASSERT_EQ(result.ok(), c.ok) << c.what << ": " << (result.ok() ? *result : result.error());
    if (c.ok)
      EXPECT_EQ(*result, c.expected) << c.what;
    else
      EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << c.what << ": " << result.error();
  }
}

TEST(IsolatedReader, WhatTheChildScribblesOverStaysInTheChild) {
  // A parser writing over memory it does not own: in the child, the caller's
  // data is a copy, so the caller's own stays as it was.
  std::vector<char> precious(4096, 'p');
  char* target = precious.data();
  auto result = ingestion::run_isolated([target] {
    for (int i = 0; i < 4096; ++i) target[i] = 'X';
    return std::string(target, 4);
  });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "XXXX");
  EXPECT_EQ(std::string(precious.begin(), precious.end()), std::string(4096, 'p'));
}

}  // namespace
