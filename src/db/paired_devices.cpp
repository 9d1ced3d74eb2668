/*
 * Keeps the paired devices and what dialling them has shown about their addresses. A device is
 * revoked by setting `revoked_at`, not by deleting its row, and pairing it again clears the mark.
 * Two more tables hold the dial results: one the addresses that are failing and since when, the
 * other the last direct address that answered and the last relay answer. A dial is recorded by
 * note_dialled_addresses, which returns the history a caller needs to choose addresses;
 * store_dialled_addresses then replaces the stored list and forgets failures of addresses no
 * longer in it. Each public function opens its own connection.
 */
#include "db/paired_devices.hpp"

#include <algorithm>

#include "db/crypto.hpp"

namespace db {

namespace {

// One statement with its bound arguments; the number of changed rows.
template <class... Args>
DbResult<int> run_one(const std::string& db_path, std::string_view sql, const Args&... args) {
  // A connection of its own for each call, so two calls of run_one are two separate writes and not
  // one transaction.
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto changed = conn.execute(sql, args...);
  if (!changed) return common::Err(query_error(changed.error()));
  return *changed;
}

// Keeps NULL apart from text: NULL becomes a JSON null, while a value that yields no text becomes
// "".
common::Json text_or_null(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return nullptr;
  return stmt.as_text(col).value_or("");
}

// The direct address that answered last, and whether a relayed dial has
// answered after it within the last day. A relay answer older than that
// says nothing of the relay now (it may be down or gone), so it does not
// outweigh the last address known to reach the device.
DbResult<std::pair<std::optional<std::string>, bool>> read_answers(Connection& conn, const std::string& device_id) {
  // The times are compared as text, which works because they share one fixed-width format. With a
  // direct answer at 10:00:00.100 and a relay answer at 10:00:00.250 the flag is 1 for a day and 0
  // after that. It is also 1 when a recent relay answer has no direct answer to compare with.
  auto stmt = conn.prepare(
      "SELECT address, relay_at IS NOT NULL AND relay_at > strftime('%Y-%m-%d %H:%M:%f', 'now', '-1 day') AND "
      "(address_at IS NULL OR relay_at > address_at) FROM paired_device_answers WHERE device_id = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, device_id); !b) return common::Err(query_error(b.error()));
  // These values stand for a device without a row: no address known, no relay answer.
  std::pair<std::optional<std::string>, bool> out{std::nullopt, false};
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (*row) {
    if (!stmt->is_null(0)) out.first = stmt->as_text(0);
    // The IS NOT NULL test comes first in the expression, so a missing relay time gives 0 and not
    // NULL.
    out.second = stmt->as_text(1).value_or("0") == "1";
  }
  return out;
}

}  // namespace

// A revoked device counts as not paired, just like an unknown one.
DbResult<bool> is_device_paired(const std::string& db_path, const std::string& device_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT 1 FROM paired_devices WHERE device_id = ? AND revoked_at IS NULL");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, device_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  return *row;
}

// Lists revoked devices too, the latest pairing first; callers tell them apart by `revoked_at`.
DbResult<std::vector<common::Json>> list_paired_devices(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(
      "SELECT device_id, label, paired_at, last_seen_at, last_synced_at, revoked_at FROM paired_devices "
      "ORDER BY paired_at DESC");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::vector<common::Json> devices;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    // The id and the pairing time are required: if one cannot be read, the whole list fails. The
    // other columns may be NULL and become a JSON null.
    auto device_id = stmt->text(0);
    if (!device_id) return common::Err(query_error(device_id.error()));
    auto paired_at = stmt->text(2);
    if (!paired_at) return common::Err(query_error(paired_at.error()));
    common::Json device = common::Json::object();
    device["device_id"] = *device_id;
    device["label"] = text_or_null(*stmt, 1);
    device["paired_at"] = *paired_at;
    device["last_seen_at"] = text_or_null(*stmt, 3);
    device["last_synced_at"] = text_or_null(*stmt, 4);
    device["revoked_at"] = text_or_null(*stmt, 5);
    devices.push_back(std::move(device));
  }
  return devices;
}

// Only the devices not revoked, in the order of list_paired_devices.
DbResult<std::vector<std::string>> list_paired_device_ids(const std::string& db_path) {
  TRY_ASSIGN(std::vector<common::Json> devices, list_paired_devices(db_path));
  std::vector<std::string> ids;
  for (const auto& device : devices)
    if (device["revoked_at"].is_null()) ids.push_back(device["device_id"].get<std::string>());
  return ids;
}

// A second call keeps the time of the first revocation. The number of changed rows is not looked
// at, so an unknown id succeeds as well.
DbResult<void> revoke_paired_device(const std::string& db_path, const std::string& device_id) {
  TRY(run_one(db_path, "UPDATE paired_devices SET revoked_at = CURRENT_TIMESTAMP WHERE device_id = ? AND "
                       "revoked_at IS NULL",
              device_id));
  return {};
}

// For a known device this pairs it again: `revoked_at` is cleared and the last-seen time moves,
// while the stored label stays and the new one is ignored. COALESCE keeps an address column when
// no new value is given: a stored relay R with addresses A, updated with no relay and addresses B,
// ends as R and B.
DbResult<void> upsert_paired_device(const std::string& db_path, const std::string& device_id,
                                    const std::optional<std::string>& label,
                                    const std::optional<std::string>& relay_url,
                                    const std::optional<std::string>& direct_addresses) {
  TRY(run_one(db_path,
              "INSERT INTO paired_devices (device_id, label, last_seen_at, relay_url, direct_addresses) VALUES (?, "
              "?, CURRENT_TIMESTAMP, ?, ?) ON CONFLICT(device_id) DO UPDATE SET last_seen_at = CURRENT_TIMESTAMP, "
              "revoked_at = NULL, relay_url = COALESCE(excluded.relay_url, paired_devices.relay_url), "
              "direct_addresses = COALESCE(excluded.direct_addresses, paired_devices.direct_addresses)",
              device_id, label, relay_url, direct_addresses));
  return {};
}

// An empty result means no such device or a revoked one. A paired device without stored addresses
// gives a value whose two fields are unset, so callers have to check both levels.
DbResult<std::optional<PairedDeviceAddr>> get_paired_device_addr(const std::string& db_path,
                                                                 const std::string& device_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt =
      conn.prepare("SELECT relay_url, direct_addresses FROM paired_devices WHERE device_id = ? AND revoked_at IS NULL");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, device_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return std::optional<PairedDeviceAddr>();
  PairedDeviceAddr addr;
  if (!stmt->is_null(0)) addr.relay_url = stmt->as_text(0);
  if (!stmt->is_null(1)) addr.direct_addresses = stmt->as_text(1);
  return std::optional<PairedDeviceAddr>(std::move(addr));
}

DbResult<void> touch_paired_device_synced(const std::string& db_path, const std::string& device_id) {
  TRY(run_one(db_path, "UPDATE paired_devices SET last_synced_at = CURRENT_TIMESTAMP WHERE device_id = ?",
              device_id));
  return {};
}

// True if a paired device was found, even when the hints equal the stored ones, since the row is
// updated either way. False for an unknown or revoked device: unlike upsert_paired_device, this
// neither creates nor revives one. A missing hint leaves its column as it is.
DbResult<bool> update_paired_device_hints(const std::string& db_path, const std::string& device_id,
                                          const std::optional<std::string>& relay_url,
                                          const std::optional<std::string>& direct_addresses) {
  TRY_ASSIGN(int changed, run_one(db_path,
                                  "UPDATE paired_devices SET relay_url = COALESCE(?, relay_url), direct_addresses = "
                                  "COALESCE(?, direct_addresses), last_seen_at = CURRENT_TIMESTAMP WHERE device_id = "
                                  "? AND revoked_at IS NULL",
                                  relay_url, direct_addresses, device_id));
  return changed > 0;
}

// Records one dial, then reads the history back. With addresses A, B, C and B reached, the failure
// record of B is deleted and A and C get one unless they have one already. If `reached` is empty,
// perhaps because only the relay answered, all the addresses count as failed.
DbResult<DialHistory> note_dialled_addresses(const std::string& db_path, const std::string& device_id,
                                             const std::vector<std::string>& addresses,
                                             const std::optional<std::string>& reached, bool relay_answered) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // The list as one JSON text, so a single bound parameter serves any number of addresses through
  // json_each.
  const std::string listed = common::Json(addresses).dump();
  const auto run = [&](std::string_view sql, const auto&... args) -> DbResult<void> {
    auto changed = conn.execute(sql, args...);
    if (!changed) return common::Err(query_error(changed.error()));
    return {};
  };
  // Without a reached address the comparison with NULL is not true, so only addresses no longer in
  // the list are removed. An empty list removes all records of the device.
  TRY(run("DELETE FROM paired_device_address_failures WHERE device_id = ? AND (address = ? OR address NOT IN "
          "(SELECT value FROM json_each(?)))",
          device_id, reached, listed));
  // An existing record is left alone, so `first_failed_at` keeps the start of the unbroken run of
  // failures; replacing it would restart the day that makes an address stale.
  for (const auto& address : addresses)
    if (address != reached)
      TRY(run("INSERT OR IGNORE INTO paired_device_address_failures (device_id, address) VALUES (?, ?)", device_id,
              address));
  // Milliseconds, so that a relayed answer right after a direct one (or the
  // other way round) is told apart.
  if (reached)
    TRY(run("INSERT INTO paired_device_answers (device_id, address, address_at) VALUES (?1, ?2, "
            "strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT(device_id) DO UPDATE SET address = ?2, address_at = "
            "strftime('%Y-%m-%d %H:%M:%f', 'now')",
            device_id, *reached));
  // Touches only `relay_at`; the direct address and its time stay for read_answers to compare
  // with.
  if (relay_answered)
    TRY(run("INSERT INTO paired_device_answers (device_id, relay_at) VALUES (?1, strftime('%Y-%m-%d %H:%M:%f', "
            "'now')) ON CONFLICT(device_id) DO UPDATE SET relay_at = strftime('%Y-%m-%d %H:%M:%f', 'now')",
            device_id));
  const auto step_all = [&](Statement& stmt, const auto& row) -> DbResult<void> {
    for (;;) {
      auto more = stmt.step();
      if (!more) return common::Err(query_error(more.error()));
      if (!*more) return {};
      row();
    }
  };
  DialHistory history;
  {
    // Stale means failing for at least a day with no success between, as a success deletes the
    // record. First failed 30 hours ago is stale, 2 hours ago is not.
    auto stmt = conn.prepare(
        "SELECT address FROM paired_device_address_failures WHERE device_id = ? AND first_failed_at <= "
        "datetime('now', '-1 day')");
    if (!stmt) return common::Err(query_error(stmt.error()));
    if (auto b = stmt->bind(1, device_id); !b) return common::Err(query_error(b.error()));
    std::vector<std::string> stale_set;
    TRY(step_all(*stmt, [&] { stale_set.push_back(stmt->as_text(0).value_or("")); }));
    // Goes through the caller's list and not the query result, so `stale` keeps the caller's
    // order.
    for (const auto& address : addresses)
      if (std::find(stale_set.begin(), stale_set.end(), address) != stale_set.end()) history.stale.push_back(address);
  }
  // Read after the writes above, so the history includes this dial.
  TRY_ASSIGN(auto answers, read_answers(conn, device_id));
  history.last_answered = std::move(answers.first);
  history.relay_answered_since = answers.second;
  return history;
}

// Empty in two cases: no direct address has answered yet, or the relay has answered since within
// the last day, so the direct one is no longer the best guess.
DbResult<std::optional<std::string>> last_direct_answer(const std::string& db_path, const std::string& device_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(auto answers, read_answers(conn, device_id));
  if (answers.second) return std::optional<std::string>();
  return std::move(answers.first);
}

// Replaces the list as given: unlike update_paired_device_hints, a missing value clears the
// column. `last_seen_at` moves only if the device was reached. The text has to be a JSON array,
// because json_each reads it to find which failure records to keep; a missing list is read as "[]"
// and drops all of them for the device.
DbResult<void> store_dialled_addresses(const std::string& db_path, const std::string& device_id,
                                       const std::optional<std::string>& direct_addresses, bool reached) {
  TRY(run_one(db_path,
              "UPDATE paired_devices SET direct_addresses = ?, last_seen_at = CASE WHEN ? THEN CURRENT_TIMESTAMP "
              "ELSE last_seen_at END WHERE device_id = ? AND revoked_at IS NULL",
              direct_addresses, reached ? 1 : 0, device_id));
  // A dropped address learnt again later starts with a clean record.
  TRY(run_one(db_path,
              "DELETE FROM paired_device_address_failures WHERE device_id = ? AND address NOT IN (SELECT value FROM "
              "json_each(COALESCE(?, '[]')))",
              device_id, direct_addresses));
  return {};
}

}  // namespace db
