#include "common/log_once.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each test uses keys of its own: what the process remembers is shared.
TEST(LogOnce, ALineIsWrittenOnceAndWhatIsRememberedStaysBounded) {
  EXPECT_TRUE(common::first_time_for("once: agent 'first'"));
  EXPECT_FALSE(common::first_time_for("once: agent 'first'"));
  EXPECT_TRUE(common::first_time_logged("once: agent 'first'")) << "the two forms remember apart";

  // Names an agent sends are outside input: a client that makes up a new one
  // for every call must not grow the process without end. Past the bound the
  // oldest key is forgotten, while a recent one is still known.
  for (std::size_t i = 0; i < common::kRememberedOnceKeys; ++i)
    ASSERT_TRUE(common::first_time_for("once: made-up agent " + std::to_string(i)));
  EXPECT_FALSE(common::first_time_for("once: made-up agent " + std::to_string(common::kRememberedOnceKeys - 1)));
  EXPECT_TRUE(common::first_time_for("once: agent 'first'")) << "the oldest key was kept past the bound";
}

}  // namespace
