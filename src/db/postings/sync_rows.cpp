// The postings section a device serves, tombstones, and the write of one
// peer posting with its links.
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/canonical_path.hpp"
#include "db/facts/normalize.hpp"
#include "db/postings/store.hpp"
#include "db/postings/sync.hpp"
#include "db/postings/sync_internal.hpp"
#include "db/sync_paths.hpp"

namespace db::postings {

using common::Json;

namespace {

// The id is the primary key, so a plain INSERT would fail when a deletion is recorded a second
// time.
constexpr const char* kTombstoneUpsert =
    "INSERT INTO posting_tombstones (posting_id, deleted_at) VALUES (?, ?) ON CONFLICT(posting_id) DO UPDATE SET "
    "deleted_at = excluded.deleted_at";

// Keeps the key with a null instead of dropping it, so each exported object has the same set of
// keys.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Absent covers a missing key, a null, another JSON type and a non-object alike. apply_on relies
// on this: a company sent as a number is stored as empty text, a url sent as a number as NULL.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

namespace sync_detail {

// Serves both the export and the local side of the merge, so local postings are compared in the
// same shape in which a peer sends its own. A change of keys or format here affects both uses.
DbResult<PostingsSyncLists> lists_on(Connection& conn, const std::string& root) {
  PostingsSyncLists out;
  auto stmt = conn.prepare(
      "SELECT id, company, title, url, posting_text, status, notes, created_by, created_at, updated_at, applied_at "
      "FROM job_postings ORDER BY id");
  if (!stmt) return common::Err(query_err(stmt.error()));
  // The position in this array is the column number in the SELECT above. A new column must be
  // added to both in the same place, and the loop bound of 11 raised with them.
  static constexpr const char* kKeys[] = {"id",     "company", "title",      "url",        "posting_text", "status",
                                          "notes",  "created_by", "created_at", "updated_at", "applied_at"};
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    Json posting = Json::object();
    bool readable = true;
    for (int col = 0; col < 11 && readable; ++col) {
      // Columns 0, 1, 2 and 5 are id, company, title and status, the key and the NOT NULL columns.
      // The others may be NULL and become a JSON null. One value that cannot be read ends the loop
      // and drops the whole posting, so no partial one is sent.
      const bool required = col == 0 || col == 1 || col == 2 || col == 5;
      if (required) {
        auto value = stmt->text(col);
        if (!value) readable = false;
        else posting[kKeys[col]] = std::move(*value);
      } else {
        auto value = stmt->text_opt(col);
        if (!value) readable = false;
        else posting[kKeys[col]] = text_or_null(*value);
      }
    }
    if (readable) out.postings.push_back(std::move(posting));
  }
  auto links = conn.prepare(
      "SELECT posting_id, file_path, doc_type, fact_refs, linked_at FROM posting_documents ORDER BY posting_id, "
      "file_path");
  if (!links) return common::Err(query_err(links.error()));
  while (true) {
    auto row = links->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    auto posting_id = links->text(0);
    auto file_path = links->text(1);
    auto doc_type = links->text_opt(2);
    auto fact_refs = links->text(3);
    auto linked_at = links->text_opt(4);
    // One failed read skips the link but not the rows after it; an error from step, in contrast,
    // ends the whole listing.
    if (!posting_id || !file_path || !doc_type || !fact_refs || !linked_at) continue;
    std::string relative;
    if (auto key = sync_relative_path_key(root, *file_path)) {
      relative = std::move(*key);
    } else {
      relative = *file_path;
      for (char& c : relative)
        if (c == '\\') c = '/';
    }
    // The `false` turns exceptions off: text that does not parse gives a discarded value, replaced
    // by an empty array, instead of a throw that would leave this function.
    Json refs = Json::parse(*fact_refs, nullptr, false);
    if (refs.is_discarded()) refs = Json::array();
    Json link = Json::object();
    link["posting_id"] = std::move(*posting_id);
    link["relative_path"] = std::move(relative);
    link["doc_type"] = text_or_null(*doc_type);
    link["fact_refs"] = std::move(refs);
    link["linked_at"] = text_or_null(*linked_at);
    out.documents.push_back(std::move(link));
  }
  return out;
}

// Stored dates are returned unchanged, so the merge normalises them itself before it compares.
DbResult<Json> tombstones_on(Connection& conn) {
  auto stmt = conn.prepare("SELECT posting_id, deleted_at FROM posting_tombstones ORDER BY deleted_at ASC");
  if (!stmt) return common::Err(query_err(stmt.error()));
  Json out = Json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    auto deleted_at = stmt->text(1);
    if (!id || !deleted_at) continue;
    out.push_back(Json{{"posting_id", std::move(*id)}, {"deleted_at", std::move(*deleted_at)}});
  }
  return out;
}

DbResult<void> record_tombstone_on(Connection& conn, const std::string& posting_id, const std::string& deleted_at) {
  if (auto r = conn.execute(kTombstoneUpsert, posting_id, deleted_at); !r) return common::Err(query_err(r.error()));
  return {};
}

// Replaces the posting as a whole; fields are not merged. It starts no transaction, because the
// merge already holds one on `conn` and SQLite refuses a BEGIN inside another.
DbResult<void> apply_on(Connection& conn, const std::string& root, const Json& posting, const Json& documents) {
  const std::optional<std::string> id = text_member(posting, "id");
  if (!id) return common::Err(DbError::query("missing posting id"));
  const std::optional<std::string> updated = text_member(posting, "updated_at");
  // `excluded` is the row that was to be inserted, so a url or notes value missing from the peer's
  // posting sets the local column to NULL. A status text outside the table's CHECK list makes the
  // statement fail, and during a merge that ends the merge without a commit.
  auto written = conn.execute(
      "INSERT INTO job_postings (id, company, title, url, posting_text, status, notes, created_by, created_at, "
      "updated_at, applied_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "company = excluded.company, title = excluded.title, url = excluded.url, posting_text = excluded.posting_text, "
      "status = excluded.status, notes = excluded.notes, created_by = excluded.created_by, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, applied_at = excluded.applied_at",
      *id, text_member(posting, "company").value_or(""), text_member(posting, "title").value_or(""),
      text_member(posting, "url"), text_member(posting, "posting_text"), text_member(posting, "status").value_or("saved"),
      text_member(posting, "notes"), text_member(posting, "created_by"), text_member(posting, "created_at"),
      updated ? facts::normalize_timestamp(*updated) : common::utc_millis_z_now(), text_member(posting, "applied_at"));
  if (!written) return common::Err(query_err(written.error()));
  // Runs even when `documents` is empty or not an array: a peer posting without links leaves the
  // local one without links.
  if (auto r = conn.execute("DELETE FROM posting_documents WHERE posting_id = ?", *id); !r)
    return common::Err(query_err(r.error()));
  if (documents.is_array()) {
    for (const Json& link : documents) {
      const std::optional<std::string> relative = text_member(link, "relative_path");
      if (!relative) continue;
      auto joined = safe_join_relative_path(root, *relative);
      // A path that cannot be joined below `root` costs only this link; the posting and its other
      // links are still written.
      if (!joined) continue;
      const std::string file_path = canonical_file_path(common::utf8_lossy(joined->string()));
      // The const operator[] needs an existing key, hence the test with contains first. Without
      // the key "[]" is stored, which the NOT NULL column accepts.
      const Json* refs = link.is_object() && link.contains("fact_refs") ? &link["fact_refs"] : nullptr;
      const std::string refs_text = refs ? common::dump_compact(*refs) : std::string("[]");
      // The old links are gone by now, so a conflict means that two entries of `documents` led to
      // the same file_path; the later one wins.
      if (auto r = conn.execute(
              "INSERT INTO posting_documents (posting_id, file_path, doc_type, fact_refs, linked_at) VALUES (?, ?, ?, "
              "?, ?) ON CONFLICT(posting_id, file_path) DO UPDATE SET doc_type = excluded.doc_type, fact_refs = "
              "excluded.fact_refs, linked_at = excluded.linked_at",
              *id, file_path, text_member(link, "doc_type"), refs_text, text_member(link, "linked_at"));
          !r)
        return common::Err(query_err(r.error()));
    }
  }
  // A tombstone left behind would list the posting as both present and deleted, and the next merge
  // would take the tombstone branch instead of comparing versions.
  if (auto r = conn.execute("DELETE FROM posting_tombstones WHERE posting_id = ?", *id); !r)
    return common::Err(query_err(r.error()));
  return {};
}

}  // namespace sync_detail

DbResult<PostingsSyncLists> list_all_postings_for_sync(const std::string& db_path, const std::string& root) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return sync_detail::lists_on(conn, root);
}

DbResult<Json> list_posting_tombstones(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return sync_detail::tombstones_on(conn);
}

DbResult<Json> postings_sync_section(const std::string& db_path, const std::string& root) {
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(PostingsSyncLists lists, sync_detail::lists_on(conn, root));
  TRY_ASSIGN(Json tombstones, sync_detail::tombstones_on(conn));
  Json section = Json::object();
  section["postings"] = std::move(lists.postings);
  section["documents"] = std::move(lists.documents);
  section["tombstones"] = std::move(tombstones);
  return section;
}

// Stores `deleted_at` exactly as given, without normalising it.
DbResult<void> record_posting_tombstone(const std::string& db_path, const std::string& posting_id,
                                        const std::string& deleted_at) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return sync_detail::record_tombstone_on(conn, posting_id, deleted_at);
}

DbResult<void> apply_synced_posting(const std::string& db_path, const std::string& root, const Json& posting,
                                    const Json& documents) {
  // Tested before the store is opened, so a posting without an id costs no connection. apply_on
  // repeats the test for callers that reach it directly.
  if (!text_member(posting, "id")) return common::Err(DbError::query("missing posting id"));
  TRY_ASSIGN(Connection conn, open(db_path));
  return sync_detail::apply_on(conn, root, posting, documents);
}

std::optional<std::string> validate_postings_section(const Json& postings, const Json& documents) {
  // The two lists are counted separately: 50000 postings with 50000 documents pass, 50001 of
  // either are refused. A value that is not an array passes, and the merge treats it as empty.
  if ((postings.is_array() && postings.size() > kMaxSyncItems) ||
      (documents.is_array() && documents.size() > kMaxSyncItems))
    return "postings section exceeds maximum items limit";
  if (postings.is_array())
    for (const Json& posting : postings) {
      const std::optional<std::string> text = text_member(posting, "posting_text");
      // size() counts bytes, not characters: 60001 letters of two bytes each make 120002 bytes and
      // are refused, though 120000 plain ASCII letters pass.
      if (text && text->size() > kMaxSyncPostingTextBytes) return "a job posting's text exceeds the maximum size limit";
    }
  return std::nullopt;
}

// posting_conflicts counts each conflict, while conflict_details stops at its limit, so the count
// can exceed the length of the list.
Json PostingsSyncStats::to_json() const {
  Json out = Json::object();
  out["postings_inserted"] = postings_inserted;
  out["postings_updated"] = postings_updated;
  out["postings_deleted"] = postings_deleted;
  out["posting_conflicts"] = posting_conflicts;
  out["conflict_details"] = sync_diagnostics::to_json(conflict_details);
  return out;
}

}  // namespace db::postings
