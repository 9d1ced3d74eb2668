/* Merge and delete, each inside one transaction (BEGIN IMMEDIATE, so the
 * counts reported are those of the rows changed):
 *   merge:  check both ids exist -> count the source's triples -> repoint
 *           each of them, under the id its new ends give it (one the target
 *           already has gives way to the target's) -> drop duplicate triples
 *           (first stored of each subject/predicate/object stays) -> delete
 *           source.
 *   delete: read the entity -> count triples and chunks -> delete triples ->
 *           delete chunks -> delete the entity.
 * A refusal or a failed statement rolls the whole operation back. */
#include "db/graph_merge.hpp"

#include <optional>
#include <vector>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/graph_detail.hpp"
#include "db/profile_entity.hpp"

namespace db {
namespace {

// The id is bound once however often the SQL names it: a query that writes ?1 for both ends counts
// a triple from an entity to itself as one row.
DbResult<std::int64_t> count(Connection& conn, const char* sql, std::string_view id) {
  return graph_detail::count_rows(conn, sql, id);
}

// Runs a statement for its effect alone, turning a failure into a DbError so that callers can wrap
// it in TRY.
template <class... Args>
DbResult<void> run(Connection& conn, const char* sql, const Args&... args) {
  if (auto r = conn.execute(sql, args...); !r) return common::Err(query_error(r.error()));
  return {};
}

// Takes the write lock before anything is read, so no other connection can change the rows between
// a caller's checks and its deletes. A transaction dropped without commit is rolled back, which is
// what the early returns below rely on.
DbResult<Transaction> begin(Connection& conn) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_error(tx.error()));
  return std::move(tx).value();
}

DbResult<void> commit(Transaction& tx) {
  if (auto r = tx.commit(); !r) return common::Err(query_error(r.error()));
  return {};
}

// The action is the verb phrase put into the message, such as "merge away" or "delete".
DbError profile_refusal(const char* action) {
  return DbError::query(std::string("Refusing to ") + action + " reserved entity id '" + kProfileEntityId +
                        "': the user profile entity cannot be removed");
}

// A triple as read before the merge changes it. Either end may be NULL in the table, hence the
// optionals; such a triple is moved without a new id.
struct StoredTriple {
  std::string id;
  std::optional<std::string> subject;
  std::string predicate;
  std::optional<std::string> object;
};

// Reads every row into memory before returning, so the caller can update and delete in the same
// table without disturbing a running SELECT. Rowid order means that of two source triples which
// become equal, the one stored first is moved first.
DbResult<std::vector<StoredTriple>> triples_of(Connection& conn, const std::string& entity_id) {
  auto stmt = conn.prepare(
      "SELECT triple_id, subject_id, predicate, object_id FROM knowledge_graph WHERE subject_id = ?1 OR "
      "object_id = ?1 ORDER BY rowid");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, entity_id); !b) return common::Err(query_error(b.error()));
  std::vector<StoredTriple> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) return out;
    out.push_back({stmt->as_text(0).value_or(""), stmt->as_text(1), stmt->as_text(2).value_or(""), stmt->as_text(3)});
  }
}

// Another row holding the same subject, predicate and object.
DbResult<bool> has_equal_triple(Connection& conn, const StoredTriple& triple, const std::string& subject,
                                const std::string& object) {
  // SQL "=" is never true for NULL, so this is only useful once both ends are known. Leaving out
  // the triple's own id keeps a row from counting as its own duplicate.
  auto stmt = conn.prepare(
      "SELECT 1 FROM knowledge_graph WHERE subject_id = ? AND predicate = ? AND object_id = ? AND triple_id != ? "
      "LIMIT 1");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind_all(subject, triple.predicate, object, triple.id); !b)
    return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  return *row;
}

// Points the source's triples at the target. A moved triple takes the id
// its new ends give it, as if it had been added that way, so that adding
// the same relationship again later finds it; one the target already has
// gives way to the target's own.
DbResult<void> move_triples(Connection& conn, const std::string& source, const std::string& target) {
  TRY_ASSIGN(std::vector<StoredTriple> moved, triples_of(conn, source));
  for (const StoredTriple& triple : moved) {
    // Applied to both ends, since the source may be subject, object or both: source-knows-source
    // becomes target-knows-target. An end that is NULL or names another entity is returned as it
    // is.
    const auto moved_end = [&](const std::optional<std::string>& end) {
      return end && *end == source ? std::optional<std::string>(target) : end;
    };
    const std::optional<std::string> subject = moved_end(triple.subject);
    const std::optional<std::string> object = moved_end(triple.object);
    if (!subject || !object) {
      // A triple missing an end has no id of its own to take.
      TRY(run(conn, "UPDATE knowledge_graph SET subject_id = ?, object_id = ? WHERE triple_id = ?", subject, object,
              triple.id));
      continue;
    }
    // Checked against the table as it stands now, earlier moves included. With S-knows-S and
    // T-knows-S both stored, merging S into T turns the first into T-knows-T, and the second then
    // finds that row and is deleted.
    TRY_ASSIGN(bool duplicate, has_equal_triple(conn, triple, *subject, *object));
    if (duplicate) {
      TRY(run(conn, "DELETE FROM knowledge_graph WHERE triple_id = ?", triple.id));
      continue;
    }
    std::string id = graph_detail::triple_id(*subject, triple.predicate, *object);
    // When the new ends give the id the row already has, there is no slot to look for. Otherwise
    // the plain id may be held by a different triple, and the slot says which id is free to take.
    if (id != triple.id) {
      TRY_ASSIGN(graph_detail::TripleSlot slot,
                 graph_detail::resolve_triple_slot(conn, id, *subject, triple.predicate, *object));
      id = std::move(slot.triple_id);
    }
    // The row is found by its old id and gets its new id and both ends in one statement, so it
    // keeps its rowid and with it its place in the "first stored" order.
    TRY(run(conn, "UPDATE knowledge_graph SET triple_id = ?, subject_id = ?, object_id = ? WHERE triple_id = ?", id,
            *subject, *object, triple.id));
  }
  return {};
}

constexpr const char* kDeleteTriplesOf =
    "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1";

}  // namespace

DbResult<common::Json> merge_entities(const std::string& db_path, std::string_view source_id,
                                      std::string_view target_id) {
  // Trimmed before the comparisons, so that " a" and "a" count as the same entity and spaces alone
  // count as empty.
  const std::string source(common::trim(source_id));
  const std::string target(common::trim(target_id));
  if (source.empty() || target.empty())
    return common::Err(DbError::query("source_entity_id and target_entity_id are required"));
  if (source == target) return common::Err(DbError::query("source and target cannot be the same entity"));
  // Only the source is refused, since it is the one deleted; the profile entity may be the target
  // of a merge.
  if (source == kProfileEntityId) return common::Err(profile_refusal("merge away"));

  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Transaction tx, begin(conn));
  TRY_ASSIGN(std::int64_t source_count, count(conn, "SELECT COUNT(*) FROM entities WHERE entity_id = ?", source));
  TRY_ASSIGN(std::int64_t target_count, count(conn, "SELECT COUNT(*) FROM entities WHERE entity_id = ?", target));
  // A missing entity is an ordinary answer with status "error", not a DbResult error. When both
  // are missing, the message names the source.
  if (source_count <= 0 || target_count <= 0) {
    common::Json refusal = common::Json::object();
    refusal["status"] = "error";
    refusal["message"] = source_count <= 0 ? "Source entity '" + source + "' not found"
                                           : "Target entity '" + target + "' not found";
    return refusal;
  }
  // Has to be counted before the move, after which no triple names the source. Triples dropped as
  // duplicates are included: with three source triples, one of them already held by the target,
  // the result says 3.
  TRY_ASSIGN(std::int64_t migrated,
             count(conn, "SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", source));
  TRY(move_triples(conn, source, target));
  // Works on the whole table, not just the target's triples. GROUP BY treats NULLs as equal, so
  // triples with a missing end, which skipped the duplicate check in the move, are reduced here
  // too.
  TRY(run(conn,
          "DELETE FROM knowledge_graph WHERE rowid NOT IN (SELECT MIN(rowid) FROM knowledge_graph "
          "GROUP BY subject_id, predicate, object_id)"));
  // Only the source's row goes; its name and metadata are not carried over, and the target's row
  // is left as it was.
  TRY(run(conn, "DELETE FROM entities WHERE entity_id = ?", source));
  TRY(commit(tx));

  common::Json result = common::Json::object();
  result["status"] = "merged";
  result["source_entity_id"] = source;
  result["target_entity_id"] = target;
  result["relationships_migrated"] = migrated;
  return result;
}

// Only reads, so a dry run and a real delete report figures gained the same way. Chunks are
// matched by a source_file equal to the entity id itself.
DbResult<std::pair<std::int64_t, std::int64_t>> entity_delete_cascade_counts(Connection& conn,
                                                                             std::string_view entity_id) {
  TRY_ASSIGN(std::int64_t triples,
             count(conn, "SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", entity_id));
  TRY_ASSIGN(std::int64_t chunks, count(conn, "SELECT COUNT(*) FROM embeddings WHERE source_file = ?", entity_id));
  return std::pair{triples, chunks};
}

DbResult<common::Json> delete_entity_impl(const std::string& db_path, std::string_view entity_id,
                                          bool dry_run) {
  const std::string id(common::trim(entity_id));
  if (id.empty()) return common::Err(DbError::query("entity_id cannot be empty"));
  if (id == kProfileEntityId) return common::Err(profile_refusal("delete"));

  TRY_ASSIGN(Connection conn, connect(db_path));
  // Declared outside the branch so that the transaction lives until the function returns; held
  // inside it, it would roll back before the first delete. A dry run leaves it empty and takes no
  // write lock.
  std::optional<Transaction> tx;
  if (!dry_run) {
    TRY_ASSIGN(Transaction started, begin(conn));
    tx.emplace(std::move(started));
  }
  std::string type, name;
  {
    auto stmt = conn.prepare("SELECT entity_type, display_name FROM entities WHERE entity_id = ?");
    if (!stmt) return common::Err(query_error(stmt.error()));
    if (auto b = stmt->bind(1, id); !b) return common::Err(query_error(b.error()));
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) {
      common::Json missing = common::Json::object();
      missing["status"] = "not_found";
      missing["entity_id"] = id;
      missing["message"] = "Entity not found";
      return missing;
    }
    auto t = stmt->text(0);
    if (!t) return common::Err(query_error(t.error()));
    auto n = stmt->text(1);
    if (!n) return common::Err(query_error(n.error()));
    type = std::move(t).value();
    name = std::move(n).value();
  }
  // Counted before the deletes, inside the same transaction, since afterwards both counts would be
  // 0.
  TRY_ASSIGN(auto counts, entity_delete_cascade_counts(conn, id));

  common::Json result = common::Json::object();
  if (dry_run) {
    result["status"] = "would_delete";
    result["dry_run"] = true;
  } else {
    TRY(run(conn, kDeleteTriplesOf, id));
    TRY(run(conn, "DELETE FROM embeddings WHERE source_file = ?", id));
    TRY(run(conn, "DELETE FROM entities WHERE entity_id = ?", id));
    TRY(commit(*tx));
    result["status"] = "deleted";
  }
  result["entity_id"] = id;
  result["entity_type"] = type;
  result["display_name"] = name;
  result["relationships_removed"] = counts.first;
  result["embeddings_removed"] = counts.second;
  return result;
}

// Deletes an entity only if its id prefix, stored type and the owner named in its metadata all
// agree. Any mismatch gives false with nothing changed; an error means a database call failed.
// Unlike delete_entity_impl, it leaves chunks alone.
DbResult<bool> delete_mirror_entity(const std::string& db_path, std::string_view entity_id,
                                    std::string_view expected_type, std::string_view id_key,
                                    const std::vector<std::string>& allowed_ids) {
  if (db_path.empty()) return false;
  // Type and prefix must match as a pair: "Task" with "outcomes/x" is turned down before the
  // database is opened.
  const bool task = expected_type == "Task" && entity_id.starts_with("tasks/");
  const bool outcome = expected_type == "Outcome" && entity_id.starts_with("outcomes/");
  if (!task && !outcome) return false;

  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Transaction tx, begin(conn));
  std::string stored_type;
  std::optional<std::string> metadata;
  {
    auto stmt = conn.prepare("SELECT entity_type, metadata FROM entities WHERE entity_id = ?");
    if (!stmt) return common::Err(query_error(stmt.error()));
    if (auto b = stmt->bind(1, entity_id); !b) return common::Err(query_error(b.error()));
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) return false;
    auto t = stmt->text(0);
    if (!t) return common::Err(query_error(t.error()));
    auto m = stmt->text_opt(1);
    if (!m) return common::Err(query_error(m.error()));
    stored_type = std::move(t).value();
    metadata = std::move(m).value();
  }
  if (stored_type != expected_type || !metadata) return false;
  // The false argument makes malformed JSON come back as a discarded value instead of throwing.
  const common::Json parsed = common::Json::parse(*metadata, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto it = parsed.find(std::string(id_key));
  if (it == parsed.end() || !it->is_string()) return false;
  const std::string& owner = it->get_ref<const std::string&>();
  bool allowed = false;
  // An empty list allows no owner, so nothing is deleted.
  for (const auto& id : allowed_ids) allowed = allowed || id == owner;
  if (!allowed) return false;

  TRY(run(conn, kDeleteTriplesOf, entity_id));
  TRY(run(conn, "DELETE FROM entities WHERE entity_id = ?", entity_id));
  TRY(commit(tx));
  return true;
}

// Works out the entity id from a file's path below a watched root. With root "/v", "/v/tasks/a.md"
// leaves "tasks/a.md", hence the id "tasks/a" and type "Task". The path is expected in canonical
// form, as the roots are brought to that form before comparing.
DbResult<void> purge_mirror_concept_entity(Connection& conn, std::string_view canonical_path) {
  if (!canonical_path.ends_with(".md")) return {};
  if (canonical_path.find("/tasks/") == std::string_view::npos &&
      canonical_path.find("/outcomes/") == std::string_view::npos)
    return {};

  std::vector<std::string> roots;
  if (auto stmt = conn.prepare("SELECT root_id FROM watch_roots")) {
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto root = stmt->text(0)) roots.push_back(std::move(root).value());
    }
  } else {
    return common::Err(query_error(stmt.error()));
  }

  // A savepoint can nest, so this also works when the caller already has a transaction open on the
  // connection. A failure in the loop undoes the deletes made for earlier roots as well.
  auto sp = Transaction::savepoint(conn, "purge_mirror_concept_entity");
  if (!sp) return common::Err(query_error(sp.error()));
  for (const auto& root : roots) {
    std::string prefix = canonical_file_path(root);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Exactly one closing slash makes the match stop at a folder boundary: root "/v" must not
    // claim "/vault/tasks/a.md".
    prefix += '/';
    if (!canonical_path.starts_with(prefix)) continue;
    const std::string_view rest = canonical_path.substr(prefix.size());
    if (rest.size() < 6) continue;
    const char* type = nullptr;
    // The folder must lie directly below the root. "/v/sub/tasks/a.md" passes the first check on
    // the path but is skipped for root "/v". With nested roots the loop goes on, as another root
    // may match.
    if (rest.starts_with("tasks/"))
      type = "Task";
    else if (rest.size() >= 9 && rest.starts_with("outcomes/"))
      type = "Outcome";
    else
      continue;
    // Cuts the three characters of ".md", which the first check of the function guarantees are
    // there.
    const std::string id(rest.substr(0, rest.size() - 3));
    // Runs before the entity is deleted, because the EXISTS test needs that row. An entity of
    // another type under the same id keeps both its triples and its row.
    TRY(run(conn,
            "DELETE FROM knowledge_graph WHERE (subject_id = ?1 OR object_id = ?1) AND EXISTS "
            "(SELECT 1 FROM entities WHERE entity_id = ?1 AND entity_type = ?2)",
            id, type));
    TRY(run(conn, "DELETE FROM entities WHERE entity_id = ?1 AND entity_type = ?2", id, type));
  }
  if (auto r = sp->commit(); !r) return common::Err(query_error(r.error()));
  return {};
}

}  // namespace db
