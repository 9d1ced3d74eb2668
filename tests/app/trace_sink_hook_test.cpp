// The set-up hook's first step hands device sync the application handle.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend_hooks.hpp"
#include "device_sync/trace.hpp"

namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(TraceSinkHook, TheBackendHookFillsDeviceSyncsSinkWithTheApplicationHandle) {
  // The sink keeps the handle for the rest of the process.
  auto seen = std::make_shared<Seen>();
  const common::AppHandle handle([seen](std::string_view event, const common::Json& payload) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    if (payload.contains("device_id") && payload["device_id"] == "dev-hook") seen->events.push_back(std::string(event));
  });
  app::standin_backend_hooks().set_device_sync_trace_sink(handle);
  device_sync::emit_progress("serve", "tasks", "running", "dev-hook", 0, 0);
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(seen->events, std::vector<std::string>{"device-sync-progress"});
}

}  // namespace
