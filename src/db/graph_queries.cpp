/*
 * Answers read requests on the entities and knowledge_graph tables by composing SQL, running it
 * and turning the rows into JSON objects. A read opens its own connection, gets a bound statement
 * from prepared, then steps it through read_count or read_all; these helpers also turn
 * access-layer errors into query errors. Paged reads build their condition text once and use it
 * for both the count and the page, so the two cannot disagree on what matches. Caller values reach
 * SQLite as bound parameters, which makes the order of placeholders and binds the main thing to
 * keep in step when a condition changes.
 */
#include "db/graph_queries.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_triples.hpp"
#include "db/profile_entity.hpp"

namespace db {
namespace {

// Shared by both triple pages, whose rows go through parse_triple, so a change to these columns
// must be matched in parse_kg_row. It ends before any WHERE so that callers can append their own
// conditions.
constexpr const char* kTripleColumns =
    "SELECT triple_id, subject_id, predicate, object_id, confidence_score FROM knowledge_graph";

// Prepares and binds one statement; `bind` receives it.
template <class Bind>
DbResult<Statement> prepared(Connection& conn, const std::string& sql, Bind&& bind) {
  // The binder runs before this function returns, so a lambda may capture the caller's locals by
  // reference. A failed prepare or bind returns early and no half-bound statement gets out.
  auto stmt = conn.prepare(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = bind(*stmt); !b) return common::Err(query_error(b.error()));
  return std::move(stmt).value();
}

// Expects a COUNT(*) statement, which yields exactly one row even when nothing matches; a missing
// row is therefore an error and not a zero. A count is never negative, so the cast to unsigned
// loses nothing.
DbResult<std::uint64_t> read_count(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return common::Err(DbError::query("Query returned no rows"));
  auto n = stmt.int64(0);
  if (!n) return common::Err(query_error(n.error()));
  return static_cast<std::uint64_t>(*n);
}

// Every row through `parse` (which may fail with the access layer's error).
template <class Parse>
DbResult<std::vector<common::Json>> read_all(Statement& stmt, Parse&& parse) {
  // No rows gives an empty vector, not an error. A failing step or parse drops the rows collected
  // so far, so callers never receive a partial list.
  std::vector<common::Json> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    SqlResult<common::Json> parsed = parse(stmt);
    if (!parsed) return common::Err(query_error(parsed.error()));
    out.push_back(std::move(parsed).value());
  }
  return out;
}

SqlResult<common::Json> parse_triple(const Statement& stmt) { return parse_kg_row(stmt); }

}  // namespace

DbResult<GraphPage> search_entities(const std::string& db_path, std::string_view query,
                                    std::uint64_t limit, std::uint64_t offset, bool without_profile) {
  // The query "Ann" becomes "%ann%". An empty query becomes "%%", which matches any text and so
  // lists all entities.
  const std::string pattern = "%" + common::to_lower(query) + "%";
  TRY_ASSIGN(Connection conn, connect(db_path));
  // The parentheses matter: AND binds tighter than OR, so without them the profile would be left
  // out only for matches on the id. ?1 stands twice but is bound once, and the profile id is
  // spliced in as a literal, which keeps ?2 and ?3 free for the page.
  const std::string where = std::string(" FROM entities WHERE (LOWER(display_name) LIKE ?1 OR LOWER(entity_id) LIKE ?1)") +
                            (without_profile ? " AND entity_id != '" + std::string(kProfileEntityId) + "'" : "");
  TRY_ASSIGN(Statement counter, prepared(conn, "SELECT COUNT(*)" + where,
                                         [&](Statement& s) { return s.bind(1, pattern); }));
  TRY_ASSIGN(std::uint64_t total, read_count(counter));
  // The id breaks ties between equal display names, so rows keep a fixed order and successive
  // offsets neither repeat nor skip them.
  TRY_ASSIGN(Statement page,
             prepared(conn,
                      "SELECT entity_id, entity_type, display_name, metadata" + where +
                          " ORDER BY display_name ASC, entity_id ASC LIMIT ?2 OFFSET ?3",
                      [&](Statement& s) {
                        return s.bind_all(pattern, static_cast<std::int64_t>(limit),
                                          static_cast<std::int64_t>(offset));
                      }));
  TRY_ASSIGN(std::vector<common::Json> items, read_all(page, parse_entity_row));
  return GraphPage{std::move(items), total};
}

// A negative limit means no limit to SQLite.
DbResult<std::vector<common::Json>> list_all_entities(const std::string& db_path, std::int64_t limit) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt,
             prepared(conn,
                      "SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE entity_type "
                      "!= 'Data_Source' ORDER BY entity_type ASC, display_name ASC LIMIT ?",
                      [&](Statement& s) { return s.bind(1, limit); }));
  return read_all(stmt, parse_entity_row);
}

// The statement has no ORDER BY, so callers must not rely on the order of the entries.
DbResult<std::vector<common::Json>> get_entity_by_type(const std::string& db_path,
                                                       std::string_view entity_type) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt,
             prepared(conn, "SELECT entity_id, display_name, metadata FROM entities WHERE entity_type = ?",
                      [&](Statement& s) { return s.bind(1, entity_type); }));
  TRY_ASSIGN(std::vector<common::Json> items, read_all(stmt, [&](const Statement& row) -> SqlResult<common::Json> {
    TRY_ASSIGN(std::string id, row.text(0));
    TRY_ASSIGN(std::string name, row.text(1));
    TRY_ASSIGN(std::optional<std::string> metadata, row.text_opt(2));
    common::Json entry = common::Json::object();
    entry["entity_id"] = std::move(id);
    entry["display_name"] = std::move(name);
    // NULL metadata leaves the key out altogether. Parsing is told not to throw, so text that is
    // not JSON, such as "{a", is kept as the string "Invalid JSON: {a" and one bad row does not
    // fail the read.
    if (metadata) {
      common::Json parsed = common::Json::parse(*metadata, nullptr, false);
      entry["metadata"] = parsed.is_discarded() ? common::Json("Invalid JSON: " + *metadata) : std::move(parsed);
    }
    entry["entity_type"] = entity_type;
    return entry;
  }));
  // On success the list is thus never empty. Callers have to look at "status" to tell this
  // placeholder from an entity, as it carries no entity_id.
  if (items.empty()) {
    common::Json empty = common::Json::object();
    empty["message"] = fmt::format("No {} entities found", entity_type);
    empty["entity_type"] = entity_type;
    empty["status"] = "empty_result";
    items.push_back(std::move(empty));
  }
  return items;
}

DbResult<GraphPage> get_knowledge_graph_page(const std::string& db_path,
                                             const std::optional<std::string>& subject_id,
                                             std::uint64_t limit, std::uint64_t offset, bool without_profile) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // An id that is present but empty still filters, unlike the empty fields of the filtered query.
  // The profile condition starts with WHERE or AND depending on whether the subject condition came
  // first.
  std::string condition = subject_id ? " WHERE subject_id = ?" : "";
  if (without_profile) condition += (subject_id ? " AND " : " WHERE ") + std::string(kWithoutProfileTriples);
  TRY_ASSIGN(Statement counter, prepared(conn, "SELECT COUNT(*) FROM knowledge_graph" + condition,
                                         [&](Statement& s) -> SqlResult<void> {
                                           if (subject_id) return s.bind(1, *subject_id);
                                           return {};
                                         }));
  TRY_ASSIGN(std::uint64_t total, read_count(counter));
  TRY_ASSIGN(Statement page,
             prepared(conn, kTripleColumns + condition + " ORDER BY rowid ASC LIMIT ? OFFSET ?",
                      [&](Statement& s) -> SqlResult<void> {
                        // Plain placeholders are numbered from left to right, so limit and offset
                        // are 2 and 3 with a subject but 1 and 2 without one.
                        int index = 0;
                        if (subject_id) TRY(s.bind(++index, *subject_id));
                        TRY(s.bind(++index, static_cast<std::int64_t>(limit)));
                        return s.bind(++index, static_cast<std::int64_t>(offset));
                      }));
  TRY_ASSIGN(std::vector<common::Json> items, read_all(page, parse_triple));
  return GraphPage{std::move(items), total};
}

// Values are printed quoted and escaped, so a subject of a shows as Some("a") and an unset field
// as None. An empty string shows as Some("") although the query ignores it.
std::string KnowledgeGraphQuery::debug_string() const {
  auto field = [](const std::optional<std::string>& value) {
    return value ? fmt::format("Some({:?})", *value) : std::string("None");
  };
  return fmt::format(
      "KnowledgeGraphQuery {{ subject: {}, predicate: {}, object: {}, subject_contains: {}, "
      "predicate_contains: {}, object_contains: {} }}",
      field(subject), field(predicate), field(object), field(subject_contains), field(predicate_contains),
      field(object_contains));
}

DbResult<GraphPage> query_knowledge_graph_filtered(const std::string& db_path, const KnowledgeGraphQuery& filter,
                                                   std::uint64_t limit, std::uint64_t offset,
                                                   bool without_profile) {
  // Conditions all begin with AND because the statements open with WHERE 1=1. The profile
  // condition adds no parameter, so the first field in use is bound at index 1.
  std::string conditions = without_profile ? " AND " + std::string(kWithoutProfileTriples) : std::string();
  std::vector<std::string> params;
  struct Field {
    const std::optional<std::string>& value;
    const char* clause;
    bool contains;
  };
  // Clauses and parameters are appended together in this order, which keeps placeholders and
  // values aligned. Subject "Ann" with predicate_contains "Work" gives two clauses and the
  // parameters "ann" and "%work%".
  const Field fields[] = {
      {filter.subject, " AND LOWER(subject_id) = ?", false},
      {filter.predicate, " AND LOWER(predicate) = ?", false},
      {filter.object, " AND LOWER(object_id) = ?", false},
      {filter.subject_contains, " AND LOWER(subject_id) LIKE ?", true},
      {filter.predicate_contains, " AND LOWER(predicate) LIKE ?", true},
      {filter.object_contains, " AND LOWER(object_id) LIKE ?", true},
  };
  for (const auto& field : fields) {
    if (!field.value || field.value->empty()) continue;
    conditions += field.clause;
    const std::string lowered = common::to_lower(*field.value);
    params.push_back(field.contains ? "%" + lowered + "%" : lowered);
  }
  // Captures params by reference, so the same lambda binds the filter values for the count and,
  // once the list has grown, limit and offset as well.
  auto bind_params = [&](Statement& s) -> SqlResult<void> {
    for (std::size_t idx = 0; idx < params.size(); ++idx) TRY(s.bind(static_cast<int>(idx + 1), params[idx]));
    return {};
  };

  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement counter,
             prepared(conn, "SELECT COUNT(*) FROM knowledge_graph WHERE 1=1" + conditions, bind_params));
  TRY_ASSIGN(std::uint64_t total, read_count(counter));
  // Must come after the count is bound, since that statement has no placeholders for these two.
  // They travel as text like the other parameters, and SQLite converts them to integers for LIMIT
  // and OFFSET.
  params.push_back(std::to_string(limit));
  params.push_back(std::to_string(offset));
  TRY_ASSIGN(Statement page, prepared(conn,
                                      std::string(kTripleColumns) + " WHERE 1=1" + conditions +
                                          " ORDER BY rowid ASC LIMIT ? OFFSET ?",
                                      bind_params));
  TRY_ASSIGN(std::vector<common::Json> items, read_all(page, parse_triple));
  return GraphPage{std::move(items), total};
}

}  // namespace db
