/*
 * Stores and reads entity rows through prepared SQL, and holds the matching rules that bring
 * spellings of one type and near-equal names together. An upsert runs in a set order: refuse
 * reserved ids, normalise the type, then under one write lock read the known types, pick the
 * canonical one and write the row; after the commit it runs the hook and reads the entity back.
 * The look-up, duplicate search, metadata merge and commit sit in write_entity, which works on the
 * caller's connection so that single and batch upserts share it.
 */
#include "db/graph_entities.hpp"

#include <cmath>
#include <cstdio>

#include "common/jaro_winkler.hpp"
#include "common/text.hpp"
#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/entity_upsert_hook.hpp"
#include "db/graph_detail.hpp"
#include "db/profile_entity.hpp"
#include "db/reserved_entity.hpp"

namespace db {
namespace {

// parse_entity_row reads these columns by index 0 to 3, so a change of their order has to be made
// there too.
constexpr const char* kSelectEntity =
    "SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE entity_id = ?";
// The row number is worked out inside the INSERT: with a highest rowid of 7 the new row gets 8,
// and COALESCE makes an empty table start at 1.
constexpr const char* kInsertEntity =
    "INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES (?, "
    "(SELECT COALESCE(MAX(rowid), 0) + 1 FROM entities), ?, ?, ?)";
// A NULL third parameter makes COALESCE fall back to the stored metadata, so an update without
// metadata changes type and name alone. The id is the last parameter here but the first in the
// insert.
constexpr const char* kUpdateEntity =
    "UPDATE entities SET entity_type = ?, display_name = ?, metadata = COALESCE(?, metadata) "
    "WHERE entity_id = ?";
constexpr const char* kDistinctTypes = "SELECT DISTINCT entity_type FROM entities";


}  // namespace

// ---- records and canonical values ----

SqlResult<common::Json> parse_entity_row(const Statement& row) {
  // The statement must already stand on a row. The first three columns are required, while
  // text_opt lets a NULL metadata through.
  TRY_ASSIGN(std::string id, row.text(0));
  TRY_ASSIGN(std::string type, row.text(1));
  TRY_ASSIGN(std::string name, row.text(2));
  TRY_ASSIGN(std::optional<std::string> metadata, row.text_opt(3));
  common::Json record = common::Json::object();
  record["entity_id"] = std::move(id);
  record["entity_type"] = std::move(type);
  record["display_name"] = std::move(name);
  if (metadata) {
    // With exceptions turned off, parse returns a discarded value for bad JSON: {"a":1} becomes an
    // object, while the bare text note is kept as the string "note".
    common::Json parsed = common::Json::parse(*metadata, nullptr, false);
    record["metadata"] = parsed.is_discarded() ? common::Json(*metadata) : std::move(parsed);
  }
  return record;
}

DbResult<std::optional<common::Json>> get_entity(const std::string& db_path,
                                                 std::string_view entity_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(kSelectEntity);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, entity_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  // No row is a normal answer, not an error: callers tell an unknown id from a failed query by the
  // empty optional.
  if (!*row) return std::optional<common::Json>();
  auto record = parse_entity_row(*stmt);
  if (!record) return common::Err(query_error(record.error()));
  return std::optional<common::Json>(std::move(record).value());
}

// Splitting and rejoining trims and collapses in one go: "  Data   Source " gives two words and
// returns "Data Source".
DbResult<std::string> normalize_entity_type(std::string_view entity_type) {
  auto words = common::split_white_space(entity_type);
  if (words.empty()) return common::Err(DbError::query("entity_type cannot be empty"));
  std::string out;
  for (auto word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The case-insensitive pass runs over the full list before scoring starts, so a near match early
// in the list cannot beat an equal entry further on. With "Person" known, "person" returns from
// the first loop, while "Persons" scores about 0.97 and becomes "Person" through the second.
std::string canonicalize_value(std::string_view value, std::vector<std::string>& known) {
  for (const auto& entry : known)
    if (common::ascii_iequals(entry, value)) return entry;

  const std::u32string lowered = common::decode_utf8(common::to_lower(value));
  const std::string* best = nullptr;
  double best_score = 0.0;
  for (const auto& entry : known) {
    const double score = common::jaro_winkler(lowered, common::decode_utf8(common::to_lower(entry)));
    // NaN compares false with any threshold, so it needs a test of its own to be passed over.
    if (std::isnan(score) || score < kCanonicalSimilarity) continue;
    if (!best || score > best_score) {
      best = &entry;
      best_score = score;
    }
  }
  if (best) return *best;
  // A caller that keeps the list across calls, as the batch upsert does, has later values matched
  // against this one too.
  known.emplace_back(value);
  return std::string(value);
}

// Removes no duplicates itself: that is left to DISTINCT or UNION in the query. One value that
// cannot be read as text fails the call and drops the values gathered so far.
DbResult<std::vector<std::string>> fetch_distinct(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::vector<std::string> values;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto value = stmt->text(0);
    if (!value) return common::Err(query_error(value.error()));
    values.push_back(std::move(value).value());
  }
  return values;
}

// ---- shared writer pieces ----

namespace graph_detail {

// A non-object item, a missing key, a value that is not a string and a blank string all give none,
// so callers need a single check. A value of "  a1 " comes back as "a1".
std::optional<std::string> non_blank_string(const common::Json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = common::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the item, so an owned copy is returned that can outlive it.
  return std::string(trimmed);
}

// The id, when given, is bound to the first placeholder, so the query must have one exactly when
// an id is passed.
DbResult<std::int64_t> count_rows(Connection& conn, const char* sql, std::optional<std::string_view> id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (id)
    if (auto b = stmt->bind(1, *id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  // A plain COUNT yields a row even for an empty table, so this answers for queries of another
  // kind.
  if (!*row) return common::Err(DbError::query("Query returned no rows"));
  auto count = stmt->int64(0);
  if (!count) return common::Err(query_error(count.error()));
  return *count;
}

// A missing row and a NULL column both come back as none, which merge_metadata_json counts as an
// empty object.
std::optional<std::string> read_metadata(Connection& conn, std::string_view entity_id) {
  auto stmt = conn.prepare("SELECT metadata FROM entities WHERE entity_id = ?");
  if (!stmt || !stmt->bind(1, entity_id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto text = stmt->text_opt(0);
  if (!text) return std::nullopt;
  return *text;
}

// The type must already be canonical: it is stored as given and compared exactly in the duplicate
// search. The create and update paths each commit for themselves, so a new path has to do so as
// well.
DbResult<EntityWrite> write_entity(Connection& conn, std::string_view entity_id,
                                   std::string_view canonical_type, std::string_view display_name,
                                   const std::optional<common::Json>& metadata) {
  std::optional<std::string> new_metadata;
  if (metadata) new_metadata = common::dump_compact(*metadata);

  // The look-up and the write under one write lock: two writers of one new
  // id would otherwise both see it absent and the second insert would fail.
  auto txn = Transaction::begin_immediate(conn);
  if (!txn) return common::Err(query_error(txn.error()));
  TRY_ASSIGN(std::int64_t count, count_entity(conn, entity_id));
  EntityWrite outcome;
  if (count <= 0) {
    // The search runs for new ids alone. A later update keeps the flag unless its metadata sets
    // the same key, because the merge leaves keys that the patch does not name.
    TRY_ASSIGN(outcome.possible_duplicate_of,
               find_possible_duplicate(conn, canonical_type, display_name, entity_id));
    std::optional<std::string> to_store = new_metadata;
    if (outcome.possible_duplicate_of) {
      common::Json patch = common::Json::object();
      patch["possible_duplicate_of"] = *outcome.possible_duplicate_of;
      // The flag is laid over the given metadata, so a possible_duplicate_of sent by the caller
      // gives way to the id found here: {"a":1} with match p1 is stored as
      // {"a":1,"possible_duplicate_of":"p1"}.
      TRY_ASSIGN(to_store, merge_metadata_json(new_metadata, patch));
    }
    if (auto r = conn.execute(kInsertEntity, entity_id, canonical_type, display_name, to_store); !r)
      return common::Err(query_error(r.error()));
    if (auto r = txn->commit(); !r) return common::Err(query_error(r.error()));
    outcome.created = true;
    return outcome;
  }

  // Stays empty when no metadata was given, which is what lets the update keep the stored text.
  std::optional<std::string> to_store;
  if (metadata) {
    // The stored metadata is read inside the transaction, so no other writer can change it between
    // this read and the update.
    TRY_ASSIGN(to_store, merge_metadata_json(read_metadata(conn, entity_id), *metadata));
  }
  if (auto r = conn.execute(kUpdateEntity, canonical_type, display_name, to_store, entity_id); !r)
    return common::Err(query_error(r.error()));
  if (auto r = txn->commit(); !r) return common::Err(query_error(r.error()));
  return outcome;
}

// OR IGNORE turns a clash with an existing row into no change, so a repeated call neither fails
// nor resets a name that was changed since.
SqlResult<int> ensure_profile_entity(Connection& conn) {
  return conn.execute_cached(
      "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, 1, ?, ?)",
      kProfileEntityId, kProfileEntityType, kProfileDefaultName);
}

}  // namespace graph_detail

// ---- upsert ----

DbResult<common::Json> upsert_entity(const std::string& db_path, std::string_view entity_id,
                                     std::string_view entity_type, std::string_view display_name,
                                     const std::optional<common::Json>& metadata) {
  // Comes first, so that a reserved id is turned away before a lock is taken.
  TRY(refuse_reserved_entity_write(entity_id));
  TRY_ASSIGN(std::string normalized, normalize_entity_type(entity_type));
  // Declared outside the block because the hook needs it after the unit of work has ended.
  std::string canonical;
  {
    // The known types are read under the same write lock as the write, so
    // two writers of one new type cannot each store a spelling of their own.
    TRY_ASSIGN(UnitOfWork unit, UnitOfWork::begin(db_path));
    TRY_ASSIGN(std::vector<std::string> types, fetch_distinct(unit.connection(), kDistinctTypes));
    // The list is read afresh in each call, so a new type becomes known to later calls through the
    // stored row, not through the value appended here.
    canonical = canonicalize_value(normalized, types);
    TRY(graph_detail::write_entity(unit.connection(), entity_id, canonical, display_name, metadata));
    TRY(unit.commit());
  }
  // Runs once the row is committed, and gets the canonical type but the metadata as the caller
  // gave it, not the merged text.
  run_entity_upsert_hook(entity_id, canonical, display_name, metadata);
  TRY_ASSIGN(std::optional<common::Json> stored, get_entity(db_path, entity_id));
  if (!stored) return common::Err(DbError::query("Failed to read entity after upsert"));
  return std::move(*stored);
}

// Scores the name against each row of the type in turn, so the cost grows with the entities of
// that type. Leaving out the given id keeps a stored entity from matching itself.
DbResult<std::optional<std::string>> find_possible_duplicate(Connection& conn,
                                                             std::string_view entity_type,
                                                             std::string_view display_name,
                                                             std::string_view entity_id) {
  auto stmt = conn.prepare(
      "SELECT entity_id, display_name FROM entities WHERE entity_type = ? AND entity_id != ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind_all(entity_type, entity_id); !b) return common::Err(query_error(b.error()));
  // Decoding to code points makes a letter of several bytes count as one character in the score.
  const std::u32string name = common::decode_utf8(common::to_lower(display_name));
  std::optional<std::string> best;
  double best_score = 0.0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return common::Err(query_error(id.error()));
    auto other = stmt->text(1);
    if (!other) return common::Err(query_error(other.error()));
    const double score = common::jaro_winkler(name, common::decode_utf8(common::to_lower(*other)));
    if (std::isnan(score) || score < kDuplicateNameSimilarity) continue;
    // With rows scoring 0.93, 0.97 and 0.97, the second is returned: the strict comparison keeps
    // the first of equals.
    if (!best || score > best_score) {
      best = std::move(id).value();
      best_score = score;
    }
  }
  return best;
}

// Stored {"a":1,"b":2} with patch {"b":null,"c":3} gives {"a":1,"b":null,"c":3}; a key cannot be
// removed this way.
DbResult<std::string> merge_metadata_json(const std::optional<std::string>& stored,
                                          const common::Json& patch) {
  if (!patch.is_object()) return common::Err(DbError::query("metadata must be a JSON object"));
  common::Json base = common::Json::object();
  if (stored && !common::trim(*stored).empty()) {
    common::Json parsed = common::Json::parse(*stored, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) base = std::move(parsed);
  }
  // Values are set whole: patching {"a":{"x":1}} with {"a":{"y":2}} leaves {"a":{"y":2}}, without
  // x.
  for (const auto& [key, value] : patch.items()) base[key] = value;
  return common::dump_compact(base);
}

// "docs/report.pdf/" loses its end slash and is judged by "report.pdf", whose dot makes it true.
// ".env" has its one dot at index 0 and is false, as is an id made of slashes alone.
bool id_has_file_extension(std::string_view id) {
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  const auto slash = id.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? id : id.substr(slash + 1);
  // The second dot of ".." stands at index 1, so the test below would take it for an extension.
  if (last == "..") return false;
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

// Gives a relationship end a row to point to. The id stands in as display name until an upsert of
// the same id overwrites name and type. It opens no transaction itself, so count and insert form
// one step only inside a transaction of the caller.
DbResult<void> ensure_entity_stub(Connection& conn, std::string_view entity_id) {
  TRY_ASSIGN(std::int64_t count, graph_detail::count_entity(conn, entity_id));
  if (count != 0) return {};
  const char* type = id_has_file_extension(entity_id) ? "Data_Source" : "Person";
  if (auto r = conn.execute(
          "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, "
          "(SELECT COALESCE(MAX(rowid), 0) + 1 FROM entities), ?, ?)",
          entity_id, type, entity_id);
      !r)
    return common::Err(query_error(r.error()));
  return {};
}

// ---- the user profile ----

DbResult<common::Json> update_user_profile(const std::string& db_path,
                                           const std::optional<std::string>& display_name,
                                           const std::optional<common::Json>& metadata) {
  {
    // Name and metadata change together: a reader between the two updates
    // would see a profile that the user never wrote.
    TRY_ASSIGN(Connection conn, connect(db_path));
    // The write lock is held from the start, so the metadata read further down is still current
    // when the merged text is stored.
    auto txn = Transaction::begin_immediate(conn);
    if (!txn) return common::Err(query_error(txn.error()));
    if (display_name) {
      // An update that matches no row is not an SQL error, so a missing profile comes to light at
      // the read-back.
      if (auto r = conn.execute("UPDATE entities SET display_name = ? WHERE entity_id = ?",
                                *display_name, kProfileEntityId);
          !r)
        return common::Err(query_error(r.error()));
    }
    if (metadata) {
      auto merged = merge_metadata_json(graph_detail::read_metadata(conn, kProfileEntityId), *metadata);
      if (!merged) {
        // Metadata that is not an object still leaves the new name stored.
        if (auto r = txn->commit(); !r) return common::Err(query_error(r.error()));
        return common::Err(std::move(merged.error()));
      }
      if (auto r = conn.execute("UPDATE entities SET metadata = ? WHERE entity_id = ?", *merged,
                                kProfileEntityId);
          !r)
        return common::Err(query_error(r.error()));
    }
    if (auto r = txn->commit(); !r) return common::Err(query_error(r.error()));
  }
  // With neither argument given, nothing has changed and the call amounts to reading the profile.
  TRY_ASSIGN(std::optional<common::Json> stored, get_entity(db_path, kProfileEntityId));
  if (!stored) return common::Err(DbError::query("Profile entity not found"));
  return std::move(*stored);
}

}  // namespace db
