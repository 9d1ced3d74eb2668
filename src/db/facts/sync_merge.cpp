// The merge of a peer's facts section; the rules are listed in sync.hpp.
//
// Order of the steps:
//  1. read the local rows, tombstones and the ids of every stored row (a
//     row that exists but does not read as a fact still counts as present);
//  2. each peer row: check it, then tombstone test / insert / compare;
//  3. each peer tombstone: keep the later time, or delete a local row it
//     is newer than;
//  4. clear parents that name no fact.
// Steps 2-4 compare against the state of step 1 throughout, and all of
// them run in one transaction opened before step 1.
#include <fmt/format.h>

#include <map>
#include <set>

#include "common/text.hpp"

#include "db/facts/normalize.hpp"
#include "db/facts/record.hpp"
#include "db/facts/sync.hpp"
#include "db/facts/sync_internal.hpp"

namespace db::facts {

using common::Json;
using sync_detail::version_of;

namespace {

// The WHERE on the conflict branch lets the update through just when the new time is later. With
// 12:00 stored for a fact, 11:00 or 12:00 changes nothing and 13:00 replaces it.
constexpr const char* kTombstoneUpsert =
    "INSERT INTO fact_tombstones (fact_id, deleted_at) VALUES (?, ?) ON CONFLICT(fact_id) DO UPDATE SET deleted_at = "
    "excluded.deleted_at WHERE excluded.deleted_at > fact_tombstones.deleted_at";

std::string text_or_empty(const Json& row, const char* key) {
  const Json* value = member(row, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A missing or non-text time yields empty text, which sorts before a filled time stamp, so such a
// row loses against one that has a time.
std::string comparable_time(const Json& row, const char* key) {
  const Json* value = member(row, key);
  return value && value->is_string() ? normalize_timestamp(value->get_ref<const std::string&>()) : std::string();
}

// Decides whether two rows conflict in content. Tags, sources, kind or status may differ without
// counting here; the winner's values then simply replace the loser's. Absent fields count as an
// empty object.
bool content_differs(const Json& a, const Json& b) {
  if (text_or_empty(a, "statement") != text_or_empty(b, "statement")) return true;
  const Json* fa = member(a, "fields");
  const Json* fb = member(b, "fields");
  return !sync_diagnostics::same_value(fa ? *fa : Json::object(), fb ? *fb : Json::object());
}

// The fallback matches the default apply_on writes, so a row without a status is compared as what
// it would be stored as.
std::string status_of(const Json& row) {
  const Json* value = member(row, "status");
  return value && value->is_string() ? value->get<std::string>() : std::string("inferred");
}

// Why a peer row cannot be stored as it is, or nothing. A value that the
// store's normalisers refuse, or would write differently, means the row was
// not made by this store's rules.
std::optional<std::string> refusal_of(Connection& conn, const Json& row) {
  // A failed normaliser gives its own error text as the reason. An absent value that the
  // normaliser accepts passes, because there is nothing to compare it with.
  const auto check = [](const auto& normalised, const Json* given, const char* key) -> std::optional<std::string> {
    if (!normalised) return normalised.error().text();
    if (!given) return std::nullopt;
    if (!sync_diagnostics::same_value(Json(*normalised), *given)) return fmt::format("'{}' is not in stored form", key);
    return std::nullopt;
  };
  // The caller must have checked that the id is present and text, as peer_row does; this lookup
  // has no fallback.
  const std::string& id = row["id"].get_ref<const std::string&>();
  if (id.empty() || common::trim(id) != id) return "'id' is not in stored form";
  if (const Json* v = member(row, "domain"))
    if (auto why = check(normalize_slug("domain", v), v, "domain")) return why;
  if (const Json* v = member(row, "kind"))
    if (auto why = check(normalize_slug("kind", v), v, "kind")) return why;
  if (auto why = check(normalize_statement(member(row, "statement")), member(row, "statement"), "statement")) return why;
  if (const Json* v = member(row, "fields"))
    if (auto why = check(normalize_fields(v), v, "fields")) return why;
  if (const Json* v = member(row, "tags"))
    if (auto why = check(normalize_tags(v), v, "tags")) return why;
  if (const Json* v = member(row, "sources"))
    if (auto why = check(normalize_sources(conn, v), v, "sources")) return why;
  const Json* status = member(row, "status");
  // A status that is not text becomes empty here and fails the same test. The table's CHECK
  // constraint would reject such a value during the write, and that error would end the whole
  // merge instead of refusing one row.
  if (status) {
    const std::string s = status->is_string() ? status->get<std::string>() : std::string();
    if (s != "inferred" && s != "user_confirmed" && s != "rejected")
      return "'status' must be inferred, user_confirmed or rejected";
  }
  // When writing, apply_on turns a non-text parent or group into null and a non-text time into the
  // current time. Refusing the row here keeps that silent change out of the store.
  for (const char* key : {"parent_id", "dispute_group", "updated_at"}) {
    const Json* v = member(row, key);
    if (v && !v->is_string() && !v->is_null()) return fmt::format("'{}' must be text or null", key);
  }
  return std::nullopt;
}

// Holds the state of one merge run. Call load first, then peer_row for the rows, peer_tombstone
// for the tombstones, clear_orphaned_parents, and take last. The connection and both device ids
// are held by reference and must outlive the object. It opens no transaction itself; the caller
// owns that.
class Merge {
 public:
  Merge(Connection& conn, const std::string& peer_id, const std::string& own_id)
      : conn_(conn), peer_id_(peer_id), own_id_(own_id) {}

  DbResult<void> load() {
    TRY_ASSIGN(Json rows, sync_detail::list_rows_on(conn_));
    for (auto& row : rows) {
      const Json* id = member(row, "id");
      if (id && id->is_string()) local_.emplace(id->get<std::string>(), std::move(row));
    }
    TRY_ASSIGN(Json tombstones, sync_detail::list_tombstones_on(conn_));
    for (const auto& t : tombstones) local_tombstones_[t["fact_id"]] = t["deleted_at"];
    // The rows read above hold just the facts that could be parsed. Comparing them with the bare
    // ids finds the stored rows that were left out.
    auto stmt = conn_.prepare("SELECT id FROM facts");
    if (!stmt) return common::Err(query_err(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return common::Err(query_err(row.error()));
      if (!*row) break;
      if (auto id = stmt->as_text(0); id && !local_.count(*id)) unreadable_.insert(*id);
    }
    return {};
  }

  DbResult<void> peer_row(const Json& row) {
    const Json* id_value = member(row, "id");
    // Without a text id there is nothing to name in the refusals, so the row is passed over
    // uncounted.
    if (!id_value || !id_value->is_string()) return {};
    const std::string id = id_value->get<std::string>();
    // This must come before the lookup in the local rows. The id is absent there, so the peer row
    // would be taken for a new fact and its upsert would overwrite the unreadable one.
    if (unreadable_.count(id)) return refuse(id, "the local copy cannot be read");
    if (auto why = refusal_of(conn_, row)) return refuse(id, *why);
    const std::string r = comparable_time(row, "updated_at");

    if (auto tomb = local_tombstones_.find(id); tomb != local_tombstones_.end()) {
      if (r > normalize_timestamp(tomb->second)) {
        TRY(sync_detail::apply_on(conn_, row));
        ++stats_.facts_inserted;
      }
      return {};
    }
    auto local_it = local_.find(id);
    if (local_it == local_.end()) {
      TRY(sync_detail::apply_on(conn_, row));
      ++stats_.facts_inserted;
      return {};
    }
    const Json& local = local_it->second;
    const std::string l = comparable_time(local, "updated_at");
    const Json local_n = with_normalized_timestamps(local);
    const Json peer_n = with_normalized_timestamps(row);
    // Once both devices hold the same row, repeated merges end here and the version stops
    // climbing.
    if (l == r && sync_diagnostics::same_value(local_n, peer_n)) return {};

    // Example for a tie between devices "a1" and "b2": on b2 the peer id "a1" is smaller, so the
    // peer wins; on a1 the peer id "b2" is not smaller, so the local row wins. Both keep the row
    // of a1.
    const bool peer_wins = r > l || (r == l && peer_id_ < own_id_);
    const Json& winner = peer_wins ? row : local;
    const Json& loser = peer_wins ? local : row;
    const std::string& loser_device = peer_wins ? own_id_ : peer_id_;
    // The loser's time is taken in normalised form because it goes into the copy's id. Two
    // spellings of the same moment would otherwise give the devices different ids.
    const std::string& loser_time = peer_wins ? l : r;
    const bool differs = content_differs(local, row);
    const std::int64_t vw = version_of(winner), vl = version_of(loser);
    // Winner 3 and loser 3 with different content give 4; winner 5 and loser 3 give 5, as the
    // winner is already ahead; winner 3 and loser 5 give 6. With equal content the last pair gives
    // 5.
    const std::int64_t next = std::max(vw, vl) + (differs && vl >= vw ? 1 : 0);
    const std::string local_status = status_of(local), peer_status = status_of(row);
    const bool dispute = differs && (local_status == "user_confirmed" || peer_status == "user_confirmed");

    if (differs)
      sync_diagnostics::push_conflict(
          stats_.conflict_details,
          {"fact", id, sync_diagnostics::differing_keys(local_n, peer_n), peer_wins ? "peer" : "this device", peer_wins});

    if (!dispute) {
      if (local_status != peer_status) ++stats_.facts_status_changed;
      if (differs) ++stats_.fact_conflicts;
      // Same content at the same time is the other device's merge result: a
      // dispute it recorded keeps the row's time, so the tie rule alone
      // would drop its group on both devices whenever its row loses.
      const std::string winner_group = text_or_empty(winner, "dispute_group");
      const std::string loser_group = text_or_empty(loser, "dispute_group");
      const bool carry_group = !differs && r == l && winner_group.empty() && !loser_group.empty();
      if (peer_wins) {
        Json written = row;
        written["version"] = next;
        if (carry_group) written["dispute_group"] = loser_group;
        TRY(sync_detail::apply_on(conn_, written));
        ++stats_.facts_updated;
      } else if (next > vw || carry_group) {
        Json written = local;
        written["version"] = next;
        if (carry_group) written["dispute_group"] = loser_group;
        TRY(sync_detail::apply_on(conn_, written));
      }
      return {};
    }

    ++stats_.fact_conflicts;
    ++stats_.disputes_created;
    // A group the winner already has is reused, so copies from an earlier dispute stay together
    // with it.
    const Json* group_value = member(winner, "dispute_group");
    const std::string group = group_value && group_value->is_string() && !group_value->get<std::string>().empty()
                                  ? group_value->get<std::string>()
                                  : derived_dispute_group(id);
    // The copy starts as an unconfirmed fact: whatever confirmation or review the loser had is
    // cleared below. Its id depends on the fact, the losing device and the losing time, so merging
    // the same pair again replaces this copy instead of adding another.
    Json copy = loser;
    copy["id"] = dispute_copy_id(id, loser_device, loser_time);
    copy["status"] = "inferred";
    copy["version"] = 1;
    copy["dispute_group"] = group;
    copy["proposed_by"] = "device-sync";
    // This is the local clock, so the two devices' copies can differ here. At the next merge their
    // content and updated_at are equal, so the tie rule picks one and no new dispute arises.
    copy["proposed_at"] = now_timestamp();
    copy["updated_at"] = loser_time;
    for (const char* key : {"confirmed_by", "confirmed_at", "reviewed_by", "reviewed_at"}) copy[key] = nullptr;
    TRY(sync_detail::apply_on(conn_, copy));
    Json kept = winner;
    kept["dispute_group"] = group;
    kept["version"] = next;
    TRY(sync_detail::apply_on(conn_, kept));
    // If the local row won, its content stands and just its group and version changed, so it is
    // not counted as updated.
    if (peer_wins) ++stats_.facts_updated;
    return {};
  }

  DbResult<void> peer_tombstone(const Json& tombstone) {
    const Json* id_value = member(tombstone, "fact_id");
    if (!id_value || !id_value->is_string()) return {};
    const std::string id = id_value->get<std::string>();
    const std::string t = comparable_time(tombstone, "deleted_at");
    if (local_tombstones_.count(id)) return upsert_tombstone(id, t);
    if (unreadable_.count(id)) return refuse(id, "the local copy cannot be read");
    auto local_it = local_.find(id);
    // A deletion of a fact unknown here is recorded too, so that an older row of it arriving later
    // from another device is ignored.
    if (local_it == local_.end()) return upsert_tombstone(id, t);
    if (!(t > comparable_time(local_it->second, "updated_at"))) return {};
    // The children get the current time together with the cleared parent, so the detached rows
    // count as newer when they are next compared on a peer.
    const std::string now = now_timestamp();
    if (auto r = conn_.execute("UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id = ?", now, id); !r)
      return common::Err(query_err(r.error()));
    if (auto r = conn_.execute("DELETE FROM facts WHERE id = ?", id); !r) return common::Err(query_err(r.error()));
    TRY(upsert_tombstone(id, t));
    ++stats_.facts_deleted;
    return {};
  }

  // Runs after the rows and tombstones because a child may come before its parent in the peer's
  // list. Earlier, a parent still to be inserted would look missing.
  DbResult<void> clear_orphaned_parents() {
    auto r = conn_.execute(
        "UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id IS NOT NULL AND parent_id NOT IN "
        "(SELECT id FROM facts)",
        now_timestamp());
    if (!r) return common::Err(query_err(r.error()));
    return {};
  }

  // Moves the stats out, so it is meant to be called once, at the end.
  FactsSyncStats take() { return std::move(stats_); }

 private:
  // Returns success on purpose of the flow: one refused row does not stop the merge. The counter
  // goes on after the list of reasons is full.
  DbResult<void> refuse(const std::string& id, const std::string& why) {
    ++stats_.facts_refused;
    if (stats_.refusals.size() < sync_diagnostics::kMaxConflicts) stats_.refusals.push_back(id + ": " + why);
    return {};
  }
  DbResult<void> upsert_tombstone(const std::string& id, const std::string& deleted_at) {
    if (auto r = conn_.execute(kTombstoneUpsert, id, deleted_at); !r) return common::Err(query_err(r.error()));
    return {};
  }

  Connection& conn_;
  const std::string& peer_id_;
  const std::string& own_id_;
  std::map<std::string, Json> local_;
  std::map<std::string, std::string> local_tombstones_;
  std::set<std::string> unreadable_;
  FactsSyncStats stats_;
};

}  // namespace

DbResult<FactsSyncStats> merge_synced_facts(const std::string& db_path, const std::string& peer_device_id,
                                            const std::string& own_device_id, const Json& rows,
                                            const Json& tombstones) {
  TRY_ASSIGN(Connection conn, open(db_path));
  // The write lock is taken before the local rows are read, so no other connection can change the
  // store between the comparison and the writes.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  Merge merge(conn, peer_device_id, own_device_id);
  // An error returned from here on leaves the transaction uncommitted, which discards the writes
  // made so far.
  TRY(merge.load());
  // A section part that is not an array is treated as empty; the orphan cleanup below still runs.
  if (rows.is_array())
    for (const auto& row : rows) TRY(merge.peer_row(row));
  if (tombstones.is_array())
    for (const auto& tombstone : tombstones) TRY(merge.peer_tombstone(tombstone));
  TRY(merge.clear_orphaned_parents());
  // The stats are handed out after a successful commit, so a caller never gets counts for changes
  // that were not kept.
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  return merge.take();
}

}  // namespace db::facts
