/*
 * Turns the provenance table into a JSON list for a paired device and merges such a list back.
 * Export rewrites stored paths relative to the vault root where it can; merge joins them to this
 * device's own root and canonicalises the result, so the two devices may keep the vault in
 * different places. Merge loads the local marks into a map, judges the incoming rows against it
 * and upserts the winners. Timestamps are compared as plain text, which is why stored and incoming
 * ones are normalised first.
 */
#include "db/provenance_sync.hpp"

#include <map>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/facts/normalize.hpp"
#include "db/sync_paths.hpp"

namespace db {

using common::Json;

namespace {

struct Mark {
  std::string provenance;
  std::string set_at;  // normalised
};

}  // namespace

DbResult<Json> list_all_provenance_for_sync(const std::string& db_path, const std::string& root) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT source_file, provenance, set_by, set_at FROM document_provenance ORDER BY source_file");
  if (!stmt) return common::Err(query_error(stmt.error()));
  Json out = Json::array();
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;  // a failed step ends the list there
    auto file = stmt->text(0);
    auto provenance = stmt->text(1);
    auto set_by = stmt->text_opt(2);
    auto set_at = stmt->text_opt(3);
    // Skips a row only when a column could not be read. A NULL set_by or set_at is a successful
    // read holding an empty optional, and is handled below.
    if (!file || !provenance || !set_by || !set_at) continue;
    if (!common::is_valid_utf8(*file)) continue;
    std::string relative;
    if (auto key = sync_relative_path_key(root, *file)) {
      relative = std::move(*key);
    } else {
      // A path without a key relative to the root is still sent, as stored but with "/" for "\":
      // "C:\a\b.md" goes out as "C:/a/b.md".
      relative = *file;
      for (char& c : relative)
        if (c == '\\') c = '/';
    }
    Json mark = Json::object();
    mark["relative_path"] = std::move(relative);
    mark["provenance"] = std::move(*provenance);
    mark["set_by"] = *set_by ? Json(**set_by) : Json(nullptr);
    mark["set_at"] = *set_at ? facts::normalize_timestamp(**set_at) : facts::now_timestamp();
    out.push_back(std::move(mark));
  }
  return out;
}

DbResult<ProvenanceSyncStats> merge_synced_provenance(const std::string& db_path, const std::string& root,
                                                      const Json& rows) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Takes the write lock before the local marks are read, so no other writer can change them
  // between comparison and upsert.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_error(tx.error()));
  std::map<std::string, Mark> local;
  {
    auto stmt = conn.prepare("SELECT source_file, provenance, set_at FROM document_provenance");
    if (!stmt) return common::Err(query_error(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return common::Err(query_error(row.error()));
      if (!*row) break;
      auto file = stmt->text(0);
      auto provenance = stmt->text(1);
      auto set_at = stmt->text_opt(2);
      if (!file || !provenance || !set_at) continue;
      local[*file] = {*provenance, *set_at ? facts::normalize_timestamp(**set_at) : facts::now_timestamp()};
    }
  }
  ProvenanceSyncStats stats;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (!row.is_object()) continue;
      auto path = row.find("relative_path");
      if (path == row.end() || !path->is_string()) continue;
      auto joined = safe_join_relative_path(root, path->get_ref<const std::string&>());
      if (!joined) continue;
      const std::string key = canonical_file_path(common::utf8_lossy(joined->string()));
      auto prov = row.find("provenance");
      const std::string provenance = prov == row.end() || !prov->is_string() ? "derived" : prov->get<std::string>();
      if (provenance != "source" && provenance != "derived") continue;
      auto by = row.find("set_by");
      const std::optional<std::string> set_by =
          by != row.end() && by->is_string() ? std::optional(by->get<std::string>()) : std::nullopt;
      auto at = row.find("set_at");
      // An absent set_at becomes "", which sorts below any other text: the row loses to a local
      // mark with a timestamp, but is still inserted where the key has no local row.
      const std::string set_at =
          at != row.end() && at->is_string() ? facts::normalize_timestamp(at->get_ref<const std::string&>()) : "";
      bool write = true;
      if (auto it = local.find(key); it != local.end()) {
        const Mark& mine = it->second;
        // With equal set_at, an incoming "derived" replaces a local "source", but an incoming
        // "source" does not replace a local "derived". Equal labels need a strictly newer set_at,
        // so an unchanged mark is not rewritten.
        if (mine.provenance == "source" && provenance == "derived") write = set_at >= mine.set_at;
        else write = set_at > mine.set_at;
      }
      if (!write) continue;
      if (auto r = conn.execute(
              "INSERT INTO document_provenance (source_file, provenance, set_by, set_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(source_file) DO UPDATE SET provenance = excluded.provenance, set_by = excluded.set_by, "
              "set_at = excluded.set_at",
              key, provenance, set_by, set_at);
          !r)
        return common::Err(query_error(r.error()));
      ++stats.rows_written;
    }
  }
  if (auto r = tx->commit(); !r) return common::Err(query_error(r.error()));
  return stats;
}

}  // namespace db
