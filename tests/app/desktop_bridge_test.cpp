// The start-up's coroutine bodies (update check, retirement status) through
// the real bridge on a deliberately small runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/desktop_bridge.hpp"
#include "desktop/bridge.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using common::Json;

// Many more calls than runtime threads: every task row holds its runtime
// thread while it waits, so the awaited work must not need one.
TEST(DesktopBridgeCoroutines, ConcurrentRetirementStatusCallsAllFinishOnASmallRuntime) {
  test_support::TempDir base;
  test_support::ScopedEnv config("VELLUMARK_CONFIG_DIR", base.str());
  // Left to leak when the calls hang: joining would hang the test too.
  auto* runtime = new asio::thread_pool(2);
  auto* blocking = new asio::thread_pool(2);
  app::Application application;
  application.runtime = runtime->get_executor();
  desktop::Host host = app::make_desktop_host(application, [](const std::string&, const std::string&) { return false; });
  host.blocking = blocking->get_executor();
  const desktop::Bridge bridge(std::move(host));

  constexpr int kCalls = 12;
  std::mutex mutex;
  std::condition_variable changed;
  int resolved = 0;
  std::vector<std::string> rejected;
  for (int i = 0; i < kCalls; ++i) {
    desktop::Responder responder;
    responder.resolve = [&](const Json& value) {
      std::lock_guard lock(mutex);
      if (value.is_object() && value.contains("retired")) ++resolved;
      else rejected.push_back(value.dump());
      changed.notify_all();
    };
    responder.reject = [&](const Json& value) {
      std::lock_guard lock(mutex);
      rejected.push_back(value.dump());
      changed.notify_all();
    };
    bridge.invoke("get_retirement_status", Json::object(), common::AppHandle(), std::move(responder));
  }
  std::unique_lock lock(mutex);
  const bool all = changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return resolved + static_cast<int>(rejected.size()) == kCalls; });
  lock.unlock();
  ASSERT_TRUE(all) << resolved << " of " << kCalls << " calls answered";
  EXPECT_EQ(resolved, kCalls);
  EXPECT_TRUE(rejected.empty()) << rejected.front();
  runtime->join();
  blocking->join();
  delete runtime;
  delete blocking;
}

}  // namespace
