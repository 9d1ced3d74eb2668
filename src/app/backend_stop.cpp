#include "app/backend_stop.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "app/async_runtime.hpp"
#include "app/recurrence_maintenance.hpp"
#include "app/updates_runtime.hpp"
#include "common/log.hpp"
#include "common/reaper.hpp"
#include "db/checkpoint.hpp"
#include "db/connection_pool.hpp"
#include "db/search_catch_up.hpp"
#include "db/write_gate.hpp"
#include "desktop/commands/frame.hpp"
#include "device_sync/service.hpp"
#include "ingestion/extract/reader_host.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/retried_writes.hpp"
#include "ingestion/watcher/watcher.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/notice.hpp"
#include "mcp_server/notifier.hpp"
#include "mcp_server/server_thread.hpp"

namespace app {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long each step that may hang is waited for. A service manager's stop
// timeout is 90 s by default; these add up to well under it.
constexpr seconds kLateWorkersEndWithin{10};
constexpr seconds kNotificationsEndWithin{3};
constexpr seconds kRuntimeEndsWithin{5};
constexpr seconds kBlockingPoolsEndWithin{3};
constexpr seconds kPreparingEndsWithin{3};

void say_left(std::size_t left, std::string_view what, seconds bound) {
  if (left == 0) return;
  common::log_error("{} thread(s) of {} still run {} s after the stop asked them to end; the stop goes on without "
                    "them",
                    left, what, bound.count());
}

void take_last_turn(const std::string& db_path) {
  // A write that still comes (a file that was being read) waits for this
  // turn no longer than any other, and is told who holds it.
  const db::WriteGateTurn last_turn(db::write_gate_for(db_path), db::WriteGateTurn::Wait::UntilGranted,
                                    "the stop (its last checkpoint)");
  const db::WriteGateStats gate = db::write_gate_stats(db::write_gate_for(db_path));
  common::log_info("Writes this run: {} turns of the write gate, the longest wait {} ms (of an agent's or the "
                   "window's write {} ms), the longest hold {} ms",
                   gate.grants, gate.longest_wait.count() / 1000, gate.longest_foreground_wait.count() / 1000,
                   gate.longest_hold.count() / 1000);
  // A file still being read when the stop came can keep the log from
  // being folded in for a moment; the stop waits for it (a few seconds at
  // most) rather than leave the whole log behind.
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  for (;;) {
    auto folded = db::checkpoint_truncate(db_path);
    if (folded) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      common::log_error("Could not checkpoint the database on shutdown: {}", folded.error().display());
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
}

}  // namespace

void stop_backend(Application& app) {
  std::string db_path;
  if (auto ctx = app.context->lock()) db_path = (*ctx)->db_path;
  ingestion::stop_watching();
  common::log_info("File watcher stopped");
  if (mcp_server::server_control_held()) {
    if (auto stopped = mcp_server::stop_mcp_server(); !stopped)
      common::log_error("Could not stop the MCP server: {}", stopped.error());
  }
  mcp_server::stop_notice_server();
  // A tool call that outlived the connector's stop may still write.
  if (!mcp_server::await_late_workers(kLateWorkersEndWithin))
    common::log_error("A tool call still runs {} s after the connector stopped; the stop goes on without it",
                      kLateWorkersEndWithin.count());
  if (!mcp_server::end_desktop_notifications(kNotificationsEndWithin))
    common::log_error("A desktop notification still waits for the notification service {} s after the stop began; "
                      "the stop goes on without it",
                      kNotificationsEndWithin.count());
  say_left(stop_shared_runtime(kRuntimeEndsWithin), "the shared runtime", kRuntimeEndsWithin);
  // Only the shared runtime's tasks hand work to these.
  say_left(desktop::commands::stop_blocking_pool(kBlockingPoolsEndWithin), "the window commands' blocking pool",
           kBlockingPoolsEndWithin);
  say_left(updates::stop_blocking_executor(kBlockingPoolsEndWithin), "the retirement steps' blocking pool",
           kBlockingPoolsEndWithin);
  device_sync::stop();
  stop_recurrence_maintenance();
  (void)ingestion::end_retries();  // says itself when a write holds it
  // Before the writer: a file being prepared once the writer has stopped
  // would wait for it for ever.
  say_left(ingestion::stop_preparing(kPreparingEndsWithin), "the file preparation", kPreparingEndsWithin);
  // The batch in hand commits (a batch is short); no file is stored after
  // it, and nothing more is prepared.
  ingestion::stop_storing();
  ingestion::use_reader_host("");  // nothing is read any more
  common::stop_reaping();
  if (db_path.empty()) return;
  take_last_turn(db_path);
  // No search is left to keep up for, and its worker reads the database.
  db::stop_search_catch_up();
  db::drop_pooled_connections(db_path);
  db::end_read_warmups();
  common::log_info("Database closed");
}

}  // namespace app
