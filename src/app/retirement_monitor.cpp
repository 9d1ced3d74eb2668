// The retirement monitor and the enforcement of a change of the slot.
//
// Enforcement while retired, in this order: console line; connector stop
// (on the pool for blocking work, awaited); network access off; the
// connector-off notice on "0.0.0.0:{port}"; device sync stop (awaited);
// connector event "app_retired". While not retired: console line; network
// access from its setting; connector start unless the remembered
// configuration turned it off or no database is set; connector event
// "app_unretired". Both end with a refresh and "retirement-changed". Each
// step's failure is swallowed so the later steps still run.
#include <exception>

#include "app/async_runtime.hpp"
#include "app/retirement.hpp"
#include "app/retirement_hooks.hpp"
#include "app/update_check.hpp"
#include "app/updates_runtime.hpp"
#include "common/log.hpp"

namespace retirement {
namespace {

namespace asio = boost::asio;

template <class F>
void guarded(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    common::log_error("retirement enforcement step failed: {}", e.what());
  } catch (...) {
    common::log_error("retirement enforcement step failed");
  }
}

asio::awaitable<void> run_blocking(std::function<void()> step) {
  try {
    co_await asio::co_spawn(
        updates::blocking_executor(),
        [step = std::move(step)]() -> asio::awaitable<void> {
          guarded(step);
          co_return;
        },
        asio::use_awaitable);
  } catch (...) {
  }
}

asio::awaitable<void> timer_sleep(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> check_and_ignore(common::AppHandle app) {
  // A failed check leaves everything as it was; the next cycle retries.
  (void)co_await run_update_check(std::move(app));
}

}  // namespace

MonitorDeps default_monitor_deps() { return MonitorDeps{timer_sleep, check_and_ignore}; }

asio::awaitable<void> run_monitor(common::AppHandle app, MonitorDeps deps) {
  co_await deps.sleep(kMonitorFirstDelay);
  while (true) {
    // The clock first, so an expiry since the last cycle is enforced even
    // when the manifest cannot be fetched.
    if (refresh().changed) co_await enforce_retirement_change(app);
    co_await deps.update_check(app);
    co_await deps.sleep(kMonitorInterval);
  }
}

}  // namespace retirement

void spawn_retirement_monitor(common::AppHandle app) {
  boost::asio::co_spawn(app::shared_runtime(),
                        retirement::run_monitor(std::move(app), retirement::default_monitor_deps()),
                        boost::asio::detached);
}

boost::asio::awaitable<void> enforce_retirement_change(common::AppHandle app) {
  const auto hooks = retirement::enforcement_hooks();
  retirement::ConnectorTarget target;
  retirement::guarded([&] { target = hooks.connector_target(); });

  if (const auto info = retired::info()) {
    common::log_info("This version is retired ({}): turning off the connector and device sync.", info->reason);
    co_await retirement::run_blocking(hooks.stop_connector);
    retirement::guarded([&] { hooks.set_lan_access(false); });
    retirement::guarded([&] { hooks.serve_notice("0.0.0.0:" + std::to_string(target.port)); });
    try {
      co_await hooks.stop_device_sync();
    } catch (...) {
    }
    retirement::guarded([&] {
      hooks.connector_event(
          app, "app_retired",
          "This version has been retired, so the AI tool connector and device sync are turned off. " + info->message);
    });
  } else {
    common::log_info("This version is no longer retired.");
    retirement::guarded([&] { hooks.set_lan_access(hooks.lan_access_setting()); });
    bool turned_off = false;
    retirement::guarded([&] { turned_off = hooks.remembered_connector_enabled() == std::optional<bool>(false); });
    if (!turned_off && !target.db_path.empty()) {
      retirement::guarded([&] { hooks.bootstrap_connector(target.db_path, target.watch_path, target.port, app); });
    }
    retirement::guarded([&] {
      hooks.connector_event(app, "app_unretired", "This version is no longer retired; the AI tool connector can run again");
    });
  }

  const auto status = retirement::refresh();
  retirement::guarded([&] { app.emit("retirement-changed", status.to_json()); });
}

boost::asio::awaitable<common::Json> get_retirement_status(common::AppHandle app) {
  const auto status = retirement::refresh();
  if (status.changed) co_await enforce_retirement_change(app);
  co_return status.to_json();
}
