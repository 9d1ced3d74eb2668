#include "app/retirement_hooks.hpp"

#include <atomic>
#include <mutex>

#include "app/last_config.hpp"
#include "common/log.hpp"
#include "device_sync/service.hpp"

namespace retirement {
namespace {

// Says once per step that the part it belongs to is not in this build yet.
class MissingOnce {
 public:
  explicit MissingOnce(const char* what) : what_(what) {}
  void note() {
    if (!said_.exchange(true)) common::log_info("retirement: {} is not available in this build yet", what_);
  }

 private:
  // Kept as a bare pointer, so the text must outlive the object; the string literals below do.
  const char* what_;
  std::atomic<bool> said_{false};
};

MissingOnce missing_target("the application context");
MissingOnce missing_stop("the connector stop");
MissingOnce missing_lan_flag("the network-access flag");
MissingOnce missing_lan_setting("the network-access setting");
MissingOnce missing_notice("the connector-off notice");
MissingOnce missing_event("the connector events");
MissingOnce missing_bootstrap("the connector start");

EnforcementHooks stand_ins() {
  EnforcementHooks h;
  h.connector_target = [] {
    missing_target.note();
    // The empty db_path makes enforcement skip the connector start.
    return ConnectorTarget{};
  };
  h.stop_connector = [] { missing_stop.note(); };
  h.set_lan_access = [](bool) { missing_lan_flag.note(); };
  h.lan_access_setting = [] {
    missing_lan_setting.note();
    return false;
  };
  h.serve_notice = [](const std::string&) { missing_notice.note(); };
  h.stop_device_sync = []() -> boost::asio::awaitable<void> {
    device_sync::stop();
    co_return;
  };
  h.connector_event = [](const common::AppHandle&, std::string_view, std::string_view) { missing_event.note(); };
  h.remembered_connector_enabled = []() -> std::optional<bool> {
    const auto config = app::read_last_known_config();
    // None is not the same as false: enforcement holds the connector back only on an explicit
    // false.
    return config ? config->mcp_enabled : std::nullopt;
  };
  h.bootstrap_connector = [](const std::string&, const std::string&, std::uint16_t, common::AppHandle) {
    missing_bootstrap.note();
  };
  return h;
}

std::mutex hooks_mutex;
// Hands out a reference to shared state, so callers must hold hooks_mutex for as long as they use
// it.
EnforcementHooks& current() {
  static EnforcementHooks hooks = stand_ins();
  return hooks;
}

template <class F>
void keep_if_set(F& target, F& given) {
  // An empty std::function tests false, which leaves the installed step in place.
  if (given) target = std::move(given);
}

}  // namespace

void set_enforcement_hooks(EnforcementHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  auto& h = current();
  keep_if_set(h.connector_target, hooks.connector_target);
  keep_if_set(h.stop_connector, hooks.stop_connector);
  keep_if_set(h.set_lan_access, hooks.set_lan_access);
  keep_if_set(h.lan_access_setting, hooks.lan_access_setting);
  keep_if_set(h.serve_notice, hooks.serve_notice);
  keep_if_set(h.stop_device_sync, hooks.stop_device_sync);
  keep_if_set(h.connector_event, hooks.connector_event);
  keep_if_set(h.remembered_connector_enabled, hooks.remembered_connector_enabled);
  keep_if_set(h.bootstrap_connector, hooks.bootstrap_connector);
}

void reset_enforcement_hooks() {
  std::lock_guard lock(hooks_mutex);
  current() = stand_ins();
}

EnforcementHooks enforcement_hooks() {
  std::lock_guard lock(hooks_mutex);
  return current();
}

}  // namespace retirement
