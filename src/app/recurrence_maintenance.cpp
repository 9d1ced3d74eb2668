/*
 * Runs a background loop per database that asks the hooks for the recurring templates and has
 * their missing instances generated, then pauses and repeats. The start command claims a slot for
 * the database path before launching a thread, and the threads sit in one shared owner through
 * which they are stopped and joined.
 */
#include "app/recurrence_maintenance.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/owned_threads.hpp"

namespace app {

namespace {

// The maintenance threads, asked to stop and joined at exit.
common::OwnedThreads& maintenance_threads() {
  static auto* threads = new common::OwnedThreads();  // never destroyed: joined by the exit handler
  return *threads;
}

}  // namespace

void stop_recurrence_maintenance() { maintenance_threads().stop(); }

common::Result<std::string, std::string> start_recurrence_maintenance(Application& app) {
  std::string db_path;
  {
    auto ctx = app.context->lock();
    if (!ctx) return common::Err(ctx.error());
    db_path = (*ctx)->db_path;
  }
  if (!app.hooks.claim_recurrence_maintenance_slot(db_path))
    return std::string("Recurrence maintenance already running");
  try {
    // A static initialiser runs once, so repeated starts register a single exit handler.
    static const int registered = std::atexit(stop_recurrence_maintenance);
    (void)registered;
    // Path and hooks are captured by value because the thread outlives this call.
    maintenance_threads().start([db_path, hooks = app.hooks](std::stop_token stop) {
      run_recurrence_maintenance(db_path, hooks, kRecurrenceMaintenancePause, std::move(stop));
    });
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn recurrence maintenance thread: ") + e.what());
  }
  return std::string("Recurrence maintenance started");
}

void run_recurrence_maintenance(const std::string& db_path, const BackendHooks& hooks,
                                std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (auto templates = hooks.list_recurrence_templates(db_path); !templates) {
      common::log_error("Failed to list recurrence templates: {}", templates.error().display());
    } else {
      // A stop request is not checked between templates, so joining waits for the current pass to
      // finish.
      for (const auto& template_id : *templates) {
        if (auto created = hooks.generate_recurrence_instances(db_path, template_id); !created)
          common::log_error("Failed to extend recurrence template {}: {}", template_id, created.error().display());
      }
    }
    // The mutex guards no data; the wait requires one. The false predicate ignores spurious
    // wake-ups, so only a stop request or the elapsed pause ends the wait.
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, stop, pause, [] { return false; });
  }
}

}  // namespace app
