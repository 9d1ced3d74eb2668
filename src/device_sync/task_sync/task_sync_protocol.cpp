/*
 * Holds both sides of the task exchange. Serving checks the pairing, takes the request, builds the
 * payload from the store and answers with it; pulling dials the peer, fetches and parses its
 * payload, closes the connection and merges. Both directions run under an activity guard that is
 * marked done as the last step, so an early return on any error before it ends the phase as failed
 * without further code.
 */
#include "device_sync/task_sync/task_sync_protocol.hpp"

#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "device_sync/pull/dial_paired.hpp"
#include "device_sync/pull/frame.hpp"
#include "device_sync/service.hpp"
#include "device_sync/trace.hpp"
#include "ingestion/writers/task_conflict_file.hpp"

namespace device_sync::task_sync {

common::Result<void, std::string> handle_task_sync_request(transport::Connection conn, const std::string& db_path) {
  const std::string peer = conn.remote_id();
  auto paired = db::is_device_paired(db_path, peer);
  // A lookup that fails is treated like a device that is not paired, so a database error refuses
  // the peer instead of serving it.
  if (!paired || !*paired) {
    conn.close(1, "not a paired device");
    return common::Err("rejected task-sync request from unpaired device " + peer);
  }
  learn_peer_address_in_background(db_path, peer);
  // Started after the pairing check, so a refused peer causes no progress event.
  auto activity = SyncActivity::start("serve", "tasks", peer);
  TRY_ASSIGN(transport::Stream stream, pull::accept_request(conn));
  TRY_ASSIGN(std::string json, db::build_task_sync_payload(db_path, peer));
  TRY(pull::answer(conn, stream, json));
  // The counts come from the bytes served, so the line says what the peer got.
  auto served = db::parse_task_sync_payload(json);
  // The answer has already gone out, so a payload that cannot be parsed here costs only the log
  // line, not the request.
  if (served)
    common::log_info("task-sync request from {}: served {} task(s), {} tombstone(s), {} outcome(s)",
                     peer.substr(0, 10), (*served)["tasks"].size(), (*served)["tombstones"].size(),
                     (*served)["outcomes"].size());
  std::move(activity).done();
  return {};
}

namespace {

// The exchange and merge of one pull, inside the caller's phase guard.
common::Result<TaskSyncStats, std::string> pull_tasks(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                      const std::string& own_device_id, const std::string& db_path,
                                                      const std::string& vault_root, const std::string& device_id) {
  TRY_ASSIGN(pull::PairedConnection dialled,
             pull::dial_paired(endpoint, db_path, device_id, kTaskSyncAlpn, "failed to connect"));
  // Refers into dialled, which has to stay in scope as long as conn is used.
  transport::Connection& conn = dialled.conn;
  TRY_ASSIGN(std::string bytes, pull::fetch(conn, "task-sync"));
  auto payload = db::parse_task_sync_payload(bytes);
  if (!payload) return common::Err(payload.error());
  // The merge works on the parsed payload alone, so the peer is let go before it starts and need
  // not stay connected while the store is written.
  conn.close(0, "done");
  TRY_ASSIGN(TaskSyncStats stats,
             db::merge_parsed_task_sync_payload(db_path, device_id, own_device_id, *payload,
                                                ingestion::task_sync_vault(vault_root)));
  common::log_info("task-sync with {}: {} inserted, {} updated, {} deleted, {} conflict(s), {} outcome(s) inserted",
                   device_id, stats.tasks_inserted.size(), stats.tasks_updated.size(), stats.tasks_deleted.size(),
                   stats.conflicts.size(), stats.outcomes_inserted);
  // A pull that changed nothing raises no event, and conflicts alone do not count as a change;
  // they appear in the log line above.
  if (!stats.tasks_inserted.empty() || !stats.tasks_updated.empty() || !stats.tasks_deleted.empty() ||
      stats.outcomes_inserted > 0)
    emit_data_changed({"tasks"}, "Synced tasks from a paired device (" + std::to_string(stats.tasks_inserted.size()) +
                                     " added, " + std::to_string(stats.tasks_updated.size()) + " updated, " +
                                     std::to_string(stats.tasks_deleted.size()) + " deleted)");
  return stats;
}

}  // namespace

common::Result<TaskSyncStats, std::string> sync_tasks_on(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                         const std::string& own_device_id, const std::string& db_path,
                                                         const std::string& vault_root, const std::string& device_id) {
  auto activity = SyncActivity::start("pull", "tasks", device_id);
  // pull_tasks opens no guard itself because its two callers get theirs differently: here it is
  // started above, in sync_tasks_with_device it comes with the running pull.
  TRY_ASSIGN(TaskSyncStats stats, pull_tasks(endpoint, own_device_id, db_path, vault_root, device_id));
  std::move(activity).done();
  return stats;
}

common::Result<TaskSyncStats, std::string> sync_tasks_with_device(const std::string& db_path,
                                                                  const std::string& vault_root,
                                                                  const std::string& device_id) {
  TRY_ASSIGN(pull::RunningPull run, pull::start_running_pull("tasks", device_id));
  TRY_ASSIGN(TaskSyncStats stats, pull_tasks(run.endpoint, run.own_device_id, db_path, vault_root, device_id));
  // Reached only once the merge has succeeded; a failed dial, fetch, parse or merge returns above
  // with the guard still open.
  std::move(run.activity).done();
  return stats;
}

std::string TaskSyncProtocol::debug() const { return "TaskSyncProtocol { db_path: \"" + db_path_ + "\" }"; }

common::Result<void, std::string> TaskSyncProtocol::accept(transport::Connection conn) {
  return handle_task_sync_request(std::move(conn), db_path_);
}

}  // namespace device_sync::task_sync
