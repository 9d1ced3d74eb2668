/*
 * Runs both ends of the records exchange. The serving end checks that the peer is paired, takes
 * its stream, builds the JSON, checks its size and answers with one frame. The pulling end dials,
 * fetches the frame, checks it whole, closes the connection and then merges, announcing changed
 * data to the app when the merge stored something. Both pulling entry points share pull_records
 * and differ in where the endpoint, the own device id and the activity come from. An early return
 * on an error leaves the activity without its done() call.
 */
#include "device_sync/records_sync/records_sync_protocol.hpp"

#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "device_sync/pull/dial_paired.hpp"
#include "device_sync/pull/frame.hpp"
#include "device_sync/service.hpp"
#include "device_sync/trace.hpp"

namespace device_sync::records_sync {

namespace {

// Counts the entries of payload[section][field], and gives 0 when the section is missing, is not
// an object or lacks the field. The counts only feed a log line, so an odd payload must not turn
// into an error here.
std::size_t section_size(const common::Json& payload, const char* section, const char* field) {
  if (!payload.contains(section) || !payload[section].is_object() || !payload[section].contains(field)) return 0;
  return payload[section][field].size();
}

}  // namespace

common::Result<void, std::string> handle_records_sync_request(transport::Connection conn, const std::string& db_path,
                                                              const std::string& watch_root) {
  const std::string peer = conn.remote_id();
  auto paired = db::is_device_paired(db_path, peer);
  // A pairing lookup that fails is treated like an unpaired peer, so a database error refuses the
  // request and serves nothing.
  if (!paired || !*paired) {
    conn.close(1, "not a paired device");
    return common::Err("rejected records-sync request from unpaired device " + peer);
  }
  // Placed after the pairing check, so a refused peer never gets this far.
  learn_peer_address_in_background(db_path, peer);
  auto activity = SyncActivity::start("serve", "records", peer);
  TRY_ASSIGN(transport::Stream stream, pull::accept_request(conn));
  TRY_ASSIGN(std::string json, db::records_sync::build_records_payload(db_path, watch_root));
  // Checked before the frame is written: the peer sees close code 2 at once and receives no part
  // of the payload.
  if (auto too_large = db::records_sync::validate_payload_len(json.size())) {
    conn.close(2, "records payload too large");
    return common::Err(*too_large);
  }
  TRY(pull::answer(conn, stream, json));
  // The answer is already delivered at this point. Parsing without exceptions means that
  // unreadable text only makes the logged counts 0 and cannot fail the request.
  const auto served = common::Json::parse(json, nullptr, false);
  common::log_info("records-sync request from {}: served {} fact(s), {} posting(s), {} provenance row(s)",
                   peer.substr(0, 10), section_size(served, "facts", "rows"),
                   section_size(served, "postings", "postings"), section_size(served, "provenance", "rows"));
  // Reached only once the frame was answered; each error path above returns before it.
  std::move(activity).done();
  return {};
}

namespace {

// The exchange and merges of one pull, inside the caller's phase guard.
common::Result<RecordsSyncStats, std::string> pull_records(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                           const std::string& own_device_id,
                                                           const std::string& db_path, const std::string& vault_root,
                                                           const std::string& device_id) {
  TRY_ASSIGN(pull::PairedConnection dialled,
             pull::dial_paired(endpoint, db_path, device_id, kRecordsSyncAlpn, "failed to connect"));
  // A reference into dialled, which has to stay alive until the last use of the connection.
  transport::Connection& conn = dialled.conn;
  TRY_ASSIGN(std::string bytes, pull::fetch(conn, "records-sync"));
  // Checked whole before the close, so a refused payload stores nothing.
  if (auto checked = db::records_sync::parse_records_payload(bytes); !checked) return common::Err(checked.error());
  // Closing with code 0 tells the serving side that the frame was read. It comes before the merge,
  // so the peer does not wait for this device's database work.
  conn.close(0, "done");
  // The merge gets the same bytes that passed the check, because the check above keeps no parsed
  // result.
  TRY_ASSIGN(RecordsSyncStats stats,
             db::records_sync::merge_records_payload(db_path, vault_root, device_id, own_device_id, bytes));
  common::log_info(
      "records-sync with {}: {} facts inserted, {} updated, {} deleted, {} conflict(s), {} dispute(s); {} postings "
      "inserted, {} updated, {} deleted; {} provenance updated",
      device_id, stats.facts_inserted, stats.facts_updated, stats.facts_deleted, stats.fact_conflicts,
      stats.disputes_created, stats.postings_inserted, stats.postings_updated, stats.postings_deleted,
      stats.provenance_updated);
  for (const auto& conflict : stats.conflict_details)
    common::log_info("records-sync with {}: {}", device_id, db::sync_diagnostics::describe(conflict));
  // Status changes and new disputes count as fact changes, conflicts do not: 2 inserted, 1 status
  // change and 1 dispute make 4.
  const std::uint64_t fact_changes = stats.facts_inserted + stats.facts_updated + stats.facts_deleted +
                                     stats.facts_status_changed + stats.disputes_created;
  const std::uint64_t application_changes = stats.postings_inserted + stats.postings_updated + stats.postings_deleted;
  // Nothing is emitted when the merge changed nothing, so a routine pull does not make listeners
  // reload. Updated provenance marks are enough to emit, though the text gives only fact and
  // application counts.
  if (fact_changes > 0 || application_changes > 0 || stats.provenance_updated > 0)
    emit_data_changed({"facts", "postings", "files"}, "Synced from a paired device: " + std::to_string(fact_changes) +
                                                          " fact change(s), " + std::to_string(application_changes) +
                                                          " application change(s)");
  return stats;
}

}  // namespace

common::Result<RecordsSyncStats, std::string> sync_records_on(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                              const std::string& own_device_id,
                                                              const std::string& db_path,
                                                              const std::string& vault_root,
                                                              const std::string& device_id) {
  // Started before the dial, so the activity covers a failed connection as well.
  auto activity = SyncActivity::start("pull", "records", device_id);
  TRY_ASSIGN(RecordsSyncStats stats, pull_records(endpoint, own_device_id, db_path, vault_root, device_id));
  std::move(activity).done();
  return stats;
}

common::Result<RecordsSyncStats, std::string> sync_records_with_device_inner(const std::string& db_path,
                                                                             const std::string& vault_root,
                                                                             const std::string& device_id) {
  // Supplies the endpoint, this device's id and the activity together. An error here ends the call
  // before anything is dialled.
  TRY_ASSIGN(pull::RunningPull run, pull::start_running_pull("records", device_id));
  TRY_ASSIGN(RecordsSyncStats stats, pull_records(run.endpoint, run.own_device_id, db_path, vault_root, device_id));
  std::move(run.activity).done();
  return stats;
}

std::string RecordsSyncProtocol::debug() const {
  return "RecordsSyncProtocol { db_path: \"" + db_path_ + "\", watch_root: \"" + watch_root_ + "\" }";
}

// Takes over the connection and passes it on with the two stored paths; the result of the request
// goes back to the caller unchanged.
common::Result<void, std::string> RecordsSyncProtocol::accept(transport::Connection conn) {
  return handle_records_sync_request(std::move(conn), db_path_, watch_root_);
}

}  // namespace device_sync::records_sync
