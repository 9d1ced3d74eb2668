/*
 * Checks what a failure inside one task leaves behind for its callers. The first test sends
 * commands through a bridge whose shared context lock was released by an exception, and the second
 * runs work through the pooled helper, once with a value and once with a throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge_test_support.hpp"
#include "desktop/commands/frame.hpp"

using common::Json;
using desktop::Args;
using desktop::CallEnv;
using desktop::Reply;
using namespace desktop_test;

namespace {

TEST(CommandFrame, PoisonedContextRefusesEveryContextCommandForGood) {
  desktop::Host host = test_host({.db_path = "/tmp/x.db", .watch_path = {}});
  // Taken before the host is moved into the bridge, so the test and the bridge share one lock.
  auto context = host.context;
  host.bodies["list_facts"] = [](const Args&, const CallEnv& env) -> Reply {
    auto db = desktop::commands::context_db_path(env);
    if (!db) return common::Err(db.error());
    return Json(*db);
  };
  host.bodies["get_device_sync_status"] = [](const Args&, const CallEnv&) -> Reply { return Json("ok"); };
  const desktop::Bridge bridge(std::move(host));
  EXPECT_EQ(call(bridge, "list_facts", Json::object()).value, Json("/tmp/x.db"));

  try {
    // Destroyed while the exception unwinds, which is what marks the lock as poisoned.
    auto guard = context->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  // Asked twice, since the first refusal must not clear the mark.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(rejection(call(bridge, "list_facts", Json::object())), "poisoned lock: another task failed inside");
  // This body never asks for the context, so it still answers.
  EXPECT_EQ(call(bridge, "get_device_sync_status", Json::object()).value, Json("ok"));
}

TEST(CommandFrame, PooledWorkEndsWithTheRuntimeTexts) {
  desktop::Host host = test_host();
  const CallEnv env{"get_duplicate_report", host, {}};
  auto fine = desktop::commands::run_blocking<int>(env, [] { return 42; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 42);

  auto thrown = desktop::commands::run_blocking<int>(env, []() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().starts_with("task ")) << thrown.error();
  EXPECT_TRUE(thrown.error().ends_with(" panicked with message \"disk gone\"")) << thrown.error();

}

}  // namespace
