// The service-mode device-sync start: one detached task on the shared async
// runtime that keeps starting device sync until it runs (every 30 s; it
// gives up only while the version is retired), marks it enabled in the
// database, and then, when the operator named a code file, checks that file
// every 5 s and pairs with the device whose code is written into it (the
// file is deleted after each attempt; a blank file is left alone).
// Reports only through console lines; holds no lock across a wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend_hooks.hpp"
#include "common/asio.hpp"

namespace app {

inline constexpr std::string_view kHeadlessDeviceLabel = "headless service";

struct ServiceDeviceSyncTiming {
  std::chrono::milliseconds retry_delay{30'000};
  std::chrono::milliseconds code_file_interval{5'000};
};

boost::asio::awaitable<void> bootstrap_service_device_sync(std::string db_path, std::optional<std::string> code_file,
                                                           BackendHooks hooks, ServiceDeviceSyncTiming timing = {});

}  // namespace app
