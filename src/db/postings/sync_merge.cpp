// The merge of a peer's postings section; the rules are listed in sync.hpp.
//
// Order: read the local postings, links and tombstones (once); group both
// sides' links by posting id; each peer posting in order (tombstone test,
// insert, equality, winner, conflict record, write); each peer tombstone
// in order against the state read at the start.
#include <map>

#include "db/facts/normalize.hpp"
#include "db/postings/store.hpp"
#include "db/postings/sync.hpp"
#include "db/postings/sync_internal.hpp"

namespace db::postings {

using common::Json;

namespace {

// Gives the text only when `object` is an object holding a string under `key`; null, numbers and a
// non-object all read as absent. Peer data can therefore have any shape without a JSON type error
// being thrown here.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The empty string sorts before every non-empty one, so an undated side loses to a dated one, and
// two undated sides count as a tie.
std::string comparable_time(const Json& object, const char* key) {
  auto text = text_member(object, key);
  return text ? facts::normalize_timestamp(*text) : std::string();
}

std::map<std::string, Json> group_by_posting(const Json& documents) {
  std::map<std::string, Json> groups;
  if (!documents.is_array()) return groups;
  for (const Json& link : documents) {
    auto id = text_member(link, "posting_id");
    if (!id) continue;
    // try_emplace creates the array on the first link of an id and returns the existing one
    // afterwards, so both cases append through `it`.
    auto [it, fresh] = groups.try_emplace(*id, Json::array());
    it->second.push_back(link);
  }
  return groups;
}

}  // namespace

DbResult<PostingsSyncStats> merge_synced_postings(const std::string& db_path, const std::string& root,
                                                  const std::string& peer_device_id,
                                                  const std::string& own_device_id, const Json& postings,
                                                  const Json& documents, const Json& tombstones) {
  TRY_ASSIGN(Connection conn, open(db_path));
  // An immediate transaction takes SQLite's write lock before the first read, so no other
  // connection can change a posting between its comparison and its write. Each early return below
  // leaves before the commit.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  // Read through `conn` rather than list_all_postings_for_sync, which would open a second
  // connection outside this transaction.
  TRY_ASSIGN(PostingsSyncLists local_lists, sync_detail::lists_on(conn, root));
  std::map<std::string, Json> local;
  // The id is copied out as the key; std::move is only a cast, so the object is still whole when
  // its id is read.
  for (Json& posting : local_lists.postings) local.emplace(posting["id"].get<std::string>(), std::move(posting));
  const std::map<std::string, Json> local_links = group_by_posting(local_lists.documents);
  // Peer links are looked up only by the ids of peer postings, so a link whose posting is not in
  // `postings` has no effect.
  const std::map<std::string, Json> peer_links = group_by_posting(documents);
  TRY_ASSIGN(Json tombstone_list, sync_detail::tombstones_on(conn));
  std::map<std::string, std::string> local_tombstones;
  for (const Json& t : tombstone_list) local_tombstones[t["posting_id"]] = t["deleted_at"];

  const Json no_links = Json::array();
  PostingsSyncStats stats;
  if (postings.is_array()) {
    for (const Json& posting : postings) {
      auto id = text_member(posting, "id");
      if (!id) continue;
      const std::string p = comparable_time(posting, "updated_at");
      auto peer_group = peer_links.find(*id);
      const Json& peer_docs = peer_group == peer_links.end() ? no_links : peer_group->second;
      if (auto tomb = local_tombstones.find(*id); tomb != local_tombstones.end()) {
        // Strictly newer: at equal times the deletion stands. apply_on also clears the tombstone,
        // and the return counts as an insert.
        if (p > facts::normalize_timestamp(tomb->second)) {
          TRY(sync_detail::apply_on(conn, root, posting, peer_docs));
          ++stats.postings_inserted;
        }
        continue;
      }
      auto mine = local.find(*id);
      if (mine == local.end()) {
        TRY(sync_detail::apply_on(conn, root, posting, peer_docs));
        ++stats.postings_inserted;
        continue;
      }
      auto local_group = local_links.find(*id);
      const Json& local_docs = local_group == local_links.end() ? no_links : local_group->second;
      const std::string l = comparable_time(mine->second, "updated_at");
      // The normalised copies serve only the comparison and the conflict record; apply_on receives
      // the posting as the peer sent it.
      const Json local_n = facts::with_normalized_timestamps(mine->second);
      const Json peer_n = facts::with_normalized_timestamps(posting);
      const Json local_docs_n = facts::with_normalized_timestamps(local_docs);
      const Json peer_docs_n = facts::with_normalized_timestamps(peer_docs);
      if (l == p && sync_diagnostics::same_value(local_n, peer_n) &&
          sync_diagnostics::same_value(local_docs_n, peer_docs_n))
        continue;
      // Example of a tie: peer "a1", own "b2". Here "a1" < "b2", so the peer's version is written;
      // on the other device the ids swap places, the test is false and it keeps its own. Both end
      // with the version of "a1".
      const bool peer_wins = p > l || (p == l && peer_device_id < own_device_id);
      // Counted whichever side wins, while postings_updated grows only when the peer's version is
      // written.
      ++stats.posting_conflicts;
      std::vector<std::string> differing = sync_diagnostics::differing_keys(local_n, peer_n);
      for (auto& entry : sync_diagnostics::documents_difference(local_docs_n, peer_docs_n))
        differing.push_back(std::move(entry));
      sync_diagnostics::push_conflict(stats.conflict_details,
                                      {"posting", *id, std::move(differing), peer_wins ? "peer" : "this device", peer_wins});
      if (peer_wins) {
        TRY(sync_detail::apply_on(conn, root, posting, peer_docs));
        ++stats.postings_updated;
      }
    }
  }
  if (tombstones.is_array()) {
    for (const Json& tombstone : tombstones) {
      auto id = text_member(tombstone, "posting_id");
      if (!id) continue;
      const std::string t = comparable_time(tombstone, "deleted_at");
      if (local_tombstones.count(*id) || !local.count(*id)) {
        TRY(sync_detail::record_tombstone_on(conn, *id, t));
        continue;
      }
      // A tie keeps the posting, and the peer's tombstone is then not stored.
      if (!(t > comparable_time(local.at(*id), "updated_at"))) continue;
      // No foreign key joins the tables, so the links must be deleted explicitly or they would
      // outlive the posting.
      if (auto r = conn.execute("DELETE FROM posting_documents WHERE posting_id = ?", *id); !r)
        return common::Err(query_err(r.error()));
      if (auto r = conn.execute("DELETE FROM job_postings WHERE id = ?", *id); !r)
        return common::Err(query_err(r.error()));
      TRY(sync_detail::record_tombstone_on(conn, *id, t));
      ++stats.postings_deleted;
    }
  }
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  return stats;
}

}  // namespace db::postings
