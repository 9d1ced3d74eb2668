/*
 * Brings databases of older layouts up to the current one. As nothing records a finished
 * migration, the work to do is read from the database itself: added columns and dropped tables are
 * simply tried again with errors ignored, while the larger changes first look for the old table
 * definition, the old rows or the old index and return at once when there are none. Those larger
 * changes report failures as schema errors that name the step. New migrations have to keep to
 * this: a second run must find nothing to do or do no harm.
 */
#include "db/migrations.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

#include "common/log.hpp"
#include "db/chunk_terms.hpp"
#include "db/vocabulary_index.hpp"
#include "db/profile_entity.hpp"
#include "db/schema_sql.hpp"

namespace db {
namespace {

// SQLite has no "ADD COLUMN IF NOT EXISTS", so on a migrated database the ALTER fails with a
// duplicate column, which is expected. The statements run one by one, so that failure does not
// stop the ones after it, and a half-applied list is completed at the next start. Every other
// error is dropped as well, so this suits only statements whose failure may go unreported.
void run_ignoring_errors(Connection& conn, std::initializer_list<const char*> statements) {
  for (const char* sql : statements) (void)conn.execute(sql);
}

DbError context_error(std::string_view context, const SqlError& e) {
  return DbError::schema(std::string(context) + ": " + e.display());
}

// SELECT EXISTS gives one row holding 0 or 1, so the answer is in the value and not in whether a
// row came back.
SqlResult<bool> entity_exists(Connection& conn, const char* id) {
  TRY_ASSIGN(Statement stmt, conn.prepare("SELECT EXISTS(SELECT 1 FROM entities WHERE entity_id = ?)"));
  TRY(stmt.bind(1, id));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return false;
  TRY_ASSIGN(std::int64_t v, stmt.int64(0));
  return v != 0;
}

}  // namespace

// SQLite adds a NOT NULL column only with a default that is not NULL. Rows already in the table
// read as 'indexed' with no skip reason.
DbResult<void> migrate_add_file_cache_outcome_columns(Connection& conn) {
  run_ignoring_errors(conn, {"ALTER TABLE file_cache ADD COLUMN index_status TEXT NOT NULL DEFAULT 'indexed'",
                             "ALTER TABLE file_cache ADD COLUMN skip_reason TEXT"});
  return {};
}

// Both columns may be NULL, which is what scopes stored before the change hold.
DbResult<void> migrate_add_agent_scope_last_seen_columns(Connection& conn) {
  run_ignoring_errors(conn, {"ALTER TABLE access_scopes ADD COLUMN last_seen_ip TEXT",
                             "ALTER TABLE access_scopes ADD COLUMN last_seen_at DATETIME"});
  return {};
}

// The columns come before the indexes that name them. `recurrence_parent_id` has no default
// because SQLite, with foreign keys on, accepts an added REFERENCES column only if its default is
// NULL. Existing tasks become 'local' and not all-day.
DbResult<void> migrate_add_calendar_sync_columns(Connection& conn) {
  run_ignoring_errors(
      conn, {"ALTER TABLE tasks ADD COLUMN start_at DATETIME",
             "ALTER TABLE tasks ADD COLUMN end_at DATETIME",
             "ALTER TABLE tasks ADD COLUMN all_day INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE tasks ADD COLUMN location TEXT",
             "ALTER TABLE tasks ADD COLUMN recurrence_rule TEXT",
             "ALTER TABLE tasks ADD COLUMN recurrence_parent_id TEXT REFERENCES tasks(id) ON DELETE SET NULL",
             "ALTER TABLE tasks ADD COLUMN reminder_offset_minutes INTEGER",
             "ALTER TABLE tasks ADD COLUMN origin TEXT NOT NULL DEFAULT 'local'",
             "CREATE INDEX IF NOT EXISTS idx_tasks_start_at ON tasks(start_at)",
             "CREATE INDEX IF NOT EXISTS idx_tasks_recurrence_parent ON tasks(recurrence_parent_id)"});
  return {};
}

// Existing tasks start at version 0 and unclaimed.
DbResult<void> migrate_add_task_claim_columns(Connection& conn) {
  run_ignoring_errors(conn, {"ALTER TABLE tasks ADD COLUMN version INTEGER NOT NULL DEFAULT 0",
                             "ALTER TABLE tasks ADD COLUMN claimed_by TEXT",
                             "ALTER TABLE tasks ADD COLUMN claimed_at DATETIME"});
  return {};
}

// The default of 1 means that scopes stored before this column count as granted automatically.
DbResult<void> migrate_add_access_scope_auto_granted_column(Connection& conn) {
  run_ignoring_errors(conn, {"ALTER TABLE access_scopes ADD COLUMN auto_granted INTEGER NOT NULL DEFAULT 1"});
  return {};
}

// Devices paired earlier hold NULL in both columns; get_paired_device_addr leaves the matching
// field unset for them.
DbResult<void> migrate_add_paired_device_address_columns(Connection& conn) {
  run_ignoring_errors(conn, {"ALTER TABLE paired_devices ADD COLUMN relay_url TEXT",
                             "ALTER TABLE paired_devices ADD COLUMN direct_addresses TEXT"});
  return {};
}

// NULL for a device not synced since the column exists; list_paired_devices passes it on as a JSON
// null.
DbResult<void> migrate_add_paired_device_last_synced_column(Connection& conn) {
  run_ignoring_errors(conn, {"ALTER TABLE paired_devices ADD COLUMN last_synced_at DATETIME"});
  return {};
}

// Rows from before it have none: they are compared by their time alone.
DbResult<void> migrate_add_synced_task_digest_column(Connection& conn) {
  run_ignoring_errors(conn, {"ALTER TABLE sync_peer_tasks ADD COLUMN content_digest TEXT"});
  return {};
}

// The rows go with the tables. IF EXISTS makes every later run do nothing.
DbResult<void> migrate_drop_calendar_sync_tables(Connection& conn) {
  run_ignoring_errors(conn, {"DROP TABLE IF EXISTS pending_remote_deletes",
                             "DROP TABLE IF EXISTS task_provider_links",
                             "DROP TABLE IF EXISTS linked_account_collections",
                             "DROP TABLE IF EXISTS linked_accounts"});
  return {};
}

DbResult<void> migrate_drop_legacy_access_requests_table(Connection& conn) {
  run_ignoring_errors(conn, {"DROP TABLE IF EXISTS access_requests"});
  return {};
}

// Older files declared a CHECK list on entity_type. The rebuild copies the
// table inside one transaction, so a failure leaves the old table whole (and
// no stale `entities_new` that would fail every later start); dropping the
// old table drops its full-text triggers, so they are made again at once.
DbResult<void> migrate_remove_entity_type_constraint(Connection& conn) {
  // Stays empty when the definition cannot be read, and the migration then does nothing.
  std::string definition;
  if (auto stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='entities'")) {
    if (auto row = stmt->step(); row && *row) definition = stmt->as_text(0).value_or("");
  }
  // Searches the whole CREATE TABLE text, not just the entity_type column. For that reason
  // `kEntitiesColumns` must not contain the word CHECK, even for another column, or the table
  // would be rebuilt at every start.
  if (definition.find("CHECK") == std::string::npos) return {};
  common::log_info("Migrating entities table to remove entity_type CHECK constraint...");

  (void)conn.execute_batch("PRAGMA foreign_keys = OFF;");
  auto rebuilt = conn.execute_batch(std::string("BEGIN;"
                                                "DROP TABLE IF EXISTS entities_new;"
                                                "CREATE TABLE entities_new (") +
                                    schema_sql::kEntitiesColumns +
                                    ");"
                                    "INSERT INTO entities_new SELECT * FROM entities;"
                                    "DROP TABLE entities;"
                                    "ALTER TABLE entities_new RENAME TO entities;" +
                                    schema_sql::kEntitiesFtsTriggers +
                                    // Rows written while no trigger ran are missing from the
                                    // index; an update or delete of such a row would corrupt it.
                                    "INSERT INTO entities_fts(entities_fts) VALUES ('rebuild');"
                                    "COMMIT;");
  if (!rebuilt) (void)conn.execute_batch("ROLLBACK;");
  (void)conn.execute_batch("PRAGMA foreign_keys = ON;");
  // Reported only now, so that a failed rebuild also leaves with foreign keys on.
  if (!rebuilt) return common::Err(context_error("entity_type constraint migration", rebuilt.error()));
  common::log_info("Migration complete: entity_type now accepts any string value");
  return {};
}

// Moves the profile from its legacy id to the current one in `entities` and in each place that
// refers to it: embeddings, timeline events, both ends of the relationships and the text of the
// relationship ids. The legacy row in `entities` is the sign that there is work to do; without it
// the function returns at once.
DbResult<void> migrate_rename_profile_entity(Connection& conn) {
  auto legacy = entity_exists(conn, kLegacyProfileEntityId);
  if (!legacy || !*legacy) return {};
  common::log_info("Migrating legacy profile entity '{}' to '{}'...", kLegacyProfileEntityId,
                   kProfileEntityId);
  // A file may hold both ids (the seed row went in while rowid 1 was free);
  // then the legacy row is folded into the current one instead of renamed,
  // which would fail on the unique id at every start.
  auto current = entity_exists(conn, kProfileEntityId);
  const bool merge = current && *current;

  const std::string pattern = std::string("%") + kLegacyProfileEntityId + "%";
  // Pairs each statement with the text that its error will carry, so a failure names the step.
  struct Step {
    const char* context;
    std::function<SqlResult<int>()> run;
  };
  // The order matters: foreign keys go off first, since between the change in `entities` and the
  // updates after it the other tables still refer to an id that no longer exists.
  const std::vector<Step> steps = {
      {"profile rename (fk off)", [&] { return conn.execute("PRAGMA foreign_keys = OFF"); }},
      {"profile rename (entities)",
       [&] {
         // When both ids exist, the current row keeps its own columns and those of the legacy row
         // are dropped; what referred to the legacy row is moved over by the steps below.
         if (merge) return conn.execute("DELETE FROM entities WHERE entity_id = ?", kLegacyProfileEntityId);
         return conn.execute("UPDATE entities SET entity_id = ?, entity_type = ? WHERE entity_id = ?",
                             kProfileEntityId, kProfileEntityType, kLegacyProfileEntityId);
       }},
      {"profile rename (embeddings)",
       [&] {
         return conn.execute("UPDATE embeddings SET entity_id = ? WHERE entity_id = ?", kProfileEntityId,
                             kLegacyProfileEntityId);
       }},
      {"profile rename (timeline_events)",
       [&] {
         return conn.execute("UPDATE timeline_events SET entity_id = ? WHERE entity_id = ?",
                             kProfileEntityId, kLegacyProfileEntityId);
       }},
      {"profile rename (graph subject)",
       [&] {
         // Subject and object are updated separately, as the profile may stand at either end of a
         // relationship.
         return conn.execute("UPDATE knowledge_graph SET subject_id = ? WHERE subject_id = ?",
                             kProfileEntityId, kLegacyProfileEntityId);
       }},
      {"profile rename (graph object)",
       [&] {
         return conn.execute("UPDATE knowledge_graph SET object_id = ? WHERE object_id = ?",
                             kProfileEntityId, kLegacyProfileEntityId);
       }},
      {"profile rename (triple_id)",
       [&] {
         // When merging, a rewritten id may equal a triple the current
         // profile already has: the same relationship, so one row stays.
         return conn.execute(merge ? "UPDATE OR REPLACE knowledge_graph SET triple_id = REPLACE(triple_id, ?, ?) WHERE triple_id LIKE ?"
                                   : "UPDATE knowledge_graph SET triple_id = REPLACE(triple_id, ?, ?) WHERE triple_id LIKE ?",
                             kLegacyProfileEntityId, kProfileEntityId, pattern);
       }},
      {"profile rename (fk on)", [&] { return conn.execute("PRAGMA foreign_keys = ON"); }},
  };
  for (const Step& step : steps) {
    if (auto r = step.run(); !r) return common::Err(context_error(step.context, r.error()));
  }
  common::log_info("Profile entity migration complete");
  return {};
}

// Removes data source entities whose id lacks the "file:" prefix, together with their
// relationships; the ids are not converted. A Data_Source "report.pdf" goes,
// "file:/docs/report.pdf" stays, and entities of other types are left alone whatever their id. The
// early return needs a clear 0 from the check: if the check itself fails, the deletes run, which
// are harmless when nothing matches.
DbResult<void> migrate_data_source_entities_to_full_path_ids(Connection& conn) {
  // Looked for first: the cleanup reads every link, and runs at every start.
  if (auto stmt = conn.prepare(
          "SELECT EXISTS (SELECT 1 FROM entities WHERE entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%')");
      stmt && stmt->step().value_or(false) && stmt->int64(0).value_or(1) == 0)
    return {};
  // Relationships first: the subqueries find them through the entities, which the next statement
  // deletes. In the opposite order they would match nothing.
  if (auto r = conn.execute(
          "DELETE FROM knowledge_graph WHERE subject_id IN (SELECT entity_id FROM entities WHERE "
          "entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%') OR object_id IN (SELECT "
          "entity_id FROM entities WHERE entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%')");
      !r)
    return common::Err(context_error("legacy data_source triple cleanup", r.error()));
  if (auto r = conn.execute(
          "DELETE FROM entities WHERE entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%'");
      !r)
    return common::Err(context_error("legacy data_source entity cleanup", r.error()));
  return {};
}

// The steps form a chain on `built`: each one runs only if those before it succeeded, so the first
// error is the one kept and reported.
DbResult<void> migrate_add_embeddings_vocabulary(Connection& conn) {
  // Matches tables and indexes alike by name; a failed lookup counts as absent.
  auto has = [&](const char* name) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
    return stmt && stmt->bind(1, name) && stmt->step().value_or(false);
  };
  const bool old_index = has("embeddings_trigram");
  // Finished only when the new table is there and the old index is gone, so either sign of an
  // older layout starts the work again.
  if (has("embeddings_terms") && !old_index) return {};
  // The vocabulary is filled from the full-text index under the same write
  // lock that creates it: no chunk can be stored between the two.
  auto built = conn.execute_batch("BEGIN IMMEDIATE;");
  if (built) built = conn.execute_batch(schema_sql::kEmbeddingsTerms);
  if (built) built = fill_vocabulary_from_index(conn);
  // Called whether or not the fill succeeded, unlike the steps around it.
  clear_vocabulary_index();
  // The old index goes only after the vocabulary is filled, and a failure up to the COMMIT brings
  // it back.
  if (built) built = conn.execute_batch(schema_sql::kDropEmbeddingsTrigram);
  if (built) built = conn.execute_batch("COMMIT;");
  // If BEGIN itself failed there is nothing to roll back; that error is ignored, and `built` still
  // holds the real one.
  if (!built) {
    (void)conn.execute_batch("ROLLBACK;");
    common::log_error("Vocabulary of the chunks not built (searches for text outside the word index read every "
                      "chunk): {}",
                      built.error().display());
    return common::Err(context_error("vocabulary", built.error()));
  }
  // The count serves only the log line: a failure here does not fail the migration, and an empty
  // vocabulary is not mentioned.
  if (auto stmt = conn.prepare("SELECT count(*) FROM embeddings_terms"); stmt && stmt->step().value_or(false))
    if (const std::int64_t terms = stmt->int64(0).value_or(0); terms > 0)
      common::log_info("Built the vocabulary of the stored chunks ({} terms)", terms);
  return {};
}

}  // namespace db
