/* Steps of the reset, on one connection:
 *   foreign keys on (outside the transaction: the pragma is a no-op inside)
 *   BEGIN IMMEDIATE
 *     embeddings, timeline_events, knowledge_graph, entities (after the three
 *     tables that reference it), document_provenance
 *     fact tombstones, facts; posting tombstones, posting links, postings
 *     file_cache (on this connection: a second one would wait on our lock)
 *     the profile entity
 *   COMMIT
 *   rebuild of the task and outcome entities (its own connection)
 * Any failure before COMMIT rolls everything back.
 */
#include "db/vault_reset.hpp"

#include "common/time_format.hpp"
#include "db/crypto.hpp"
#include "db/graph_links.hpp"
#include "db/postings/links.hpp"
#include "db/profile_entity.hpp"

namespace db {
namespace {

DbResult<void> run(Connection& conn, const char* sql) {
  if (auto r = conn.execute(sql); !r) return common::Err(query_error(r.error()));
  return {};
}

}  // namespace

DbResult<void> clear_all_vault_data(const std::string& db_path) {
  {
    TRY_ASSIGN(Connection conn, connect(db_path));
    TRY(run(conn, "PRAGMA foreign_keys = ON"));
    TRY(run(conn, "BEGIN IMMEDIATE"));
    // Dropping the connection without COMMIT rolls the transaction back.
    TRY(run(conn, "DELETE FROM embeddings"));
    TRY(run(conn, "DELETE FROM timeline_events"));
    TRY(run(conn, "DELETE FROM knowledge_graph"));
    TRY(run(conn, "DELETE FROM entities"));
    TRY(run(conn, "DELETE FROM document_provenance"));
    const std::string now = common::utc_millis_z_now();
    if (auto r = conn.execute("INSERT OR REPLACE INTO fact_tombstones (fact_id, deleted_at) SELECT id, ? FROM facts", now);
        !r)
      return common::Err(DbError::query("inserting fact tombstones on reset: " + r.error().display()));
    TRY(run(conn, "DELETE FROM facts"));
    if (auto r = conn.execute(
            "INSERT OR REPLACE INTO posting_tombstones (posting_id, deleted_at) SELECT id, ? FROM job_postings", now);
        !r)
      return common::Err(DbError::query("inserting posting tombstones on reset: " + r.error().display()));
    TRY(postings::clear_all(conn));
    TRY(run(conn, "DELETE FROM file_cache"));
    if (auto r = conn.execute(
            "INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES (?, 1, ?, ?, '{}')",
            kProfileEntityId, kProfileEntityType, kProfileDefaultName);
        !r)
      return common::Err(query_error(r.error()));
    TRY(run(conn, "COMMIT"));
  }
  return rebuild_task_outcome_graph(db_path);
}

}  // namespace db
