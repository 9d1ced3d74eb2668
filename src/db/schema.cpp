/* Schema creation, on one connection, in this fixed order. A step that fails
 * ends the sequence (earlier steps stay); steps marked "ignored" never stop it
 * because they fail whenever their work is already done.
 *   1 plain-to-encrypted conversion        21 sync_manifest
 *   2 open                                 22 structured_tables
 *   3 foreign keys on                      23 seed the profile entity
 *   4 entities        5 knowledge_graph    24 drop the entity_type CHECK
 *   6 embeddings      7 its source index   25 legacy profile id
 *   8 embeddings_fts + triggers,           26 access_scopes columns (ignored)
 *     embeddings_changes + triggers
 *   9 back-fill embeddings_fts,            27 legacy Data_Source clean-up
 *     the chunks' vocabulary (ignored)
 *  10 entities_fts + triggers              28 canonical source-file identity
 *  11 timeline_events                      29-33 column migrations (ignored)
 *  12 access_scopes, file_cache, settings, 34 document_provenance
 *     path lookup indexes                  35 facts  36 postings
 *  13 file_cache columns (ignored)
 *  14 tasks 15 outcomes 16 task_outcomes   37 agent_access_requests
 *  17 task_tombstones 18 watch_roots       38-39 legacy drops (ignored)
 *  19 agent coordination 20 paired_devices 40 done message
 */
#include "db/schema.hpp"

#include "common/log.hpp"
#include "db/access_requests/table.hpp"
#include "db/chunk_store.hpp"
#include "db/crypto.hpp"
#include "db/facts/table.hpp"
#include "db/migrations.hpp"
#include "db/postings/table.hpp"
#include "db/profile_entity.hpp"
#include "db/schema_sql.hpp"

namespace db {
namespace {

// One statement, or a batch of several, whose failure is the schema variant
// with `context` before the access layer's text.
DbResult<void> run_step(Connection& conn, std::string_view context, std::string_view sql) {
  if (auto r = conn.execute_batch(sql); !r)
    return common::Err(DbError::schema(std::string(context) + r.error().display()));
  return {};
}

}  // namespace

DbResult<void> initialize_schema(const std::string& db_path) {
  namespace sql = schema_sql;
  if (auto r = crypto::migrate_encrypt_existing_plaintext_db(db_path); !r)
    return common::Err(
        DbError::schema("plaintext DB encryption migration failed: " + r.error().display()));

  auto opened = crypto::open_encrypted(db_path);
  if (!opened)
    return common::Err(
        DbError::connection("Cannot open " + db_path + ": " + opened.error().display()));
  Connection conn = std::move(opened).value();

  TRY(run_step(conn, "", "PRAGMA foreign_keys = ON"));
  // Write-ahead logging: readers and the one writer stop waiting for each
  // other, so agents' searches go on while the watcher stores a file and a
  // writer is not starved by a stream of readers. The mode stays with the
  // file; where it cannot be had (some network file systems) the rollback
  // journal stays.
  (void)crypto::run_pragma(conn, "PRAGMA journal_mode = WAL");
  // Each step below is its own transaction, some ninety on a new file: with
  // the log they stay consistent without a sync each, and closing this
  // connection checkpoints them to disk. A step lost to a power cut is made
  // again at the next start, as every step is.
  (void)crypto::run_pragma(conn, "PRAGMA synchronous = NORMAL");
  TRY(run_step(conn, "entities table: ",
               std::string("CREATE TABLE IF NOT EXISTS entities (") + sql::kEntitiesColumns + ")"));
  TRY(run_step(conn, "knowledge_graph table: ", sql::kKnowledgeGraph));
  TRY(run_step(conn, "embeddings table: ", sql::kEmbeddings));
  TRY(run_step(conn, "embeddings source_file index: ", sql::kEmbeddingsSourceIndex));
  TRY(run_step(conn, "embeddings FTS5 setup: ", sql::kEmbeddingsFts));
  TRY(run_step(conn, "embeddings change counter: ", sql::kEmbeddingsChanges));
  TRY(ensure_embeddings_fts_populated(conn));
  // A speed setting: a database that cannot take it (its disk full) still opens.
  if (auto set = ensure_full_text_write_buffer(conn); !set)
    common::log_error("Could not set the full-text index's write buffer: {}", set.error().display());
  (void)migrate_add_embeddings_vocabulary(conn);
  {
    // An index made over a table that already has rows starts empty, and the
    // triggers' delete commands would then corrupt it: fill it once.
    bool had_index = false;
    if (auto s = conn.prepare("SELECT 1 FROM sqlite_master WHERE name = 'entities_fts'"))
      had_index = s->step().value_or(false);
    TRY(run_step(conn, "FTS5 setup: ", std::string(sql::kEntitiesFtsTable) + sql::kEntitiesFtsTriggers));
    if (!had_index)
      TRY(run_step(conn, "FTS5 setup: ", "INSERT INTO entities_fts(entities_fts) VALUES ('rebuild')"));
  }
  TRY(run_step(conn, "timeline table: ", sql::kTimeline));
  TRY(run_step(conn, "access control: ", sql::kAccessControl));
  TRY(run_step(conn, "path lookup indexes: ", sql::kPathLookupIndexes));
  TRY(run_step(conn, "entity reference indexes: ", sql::kEntityReferenceIndexes));
  TRY(run_step(conn, "entity type index: ", sql::kEntityTypeIndex));
  TRY(run_step(conn, "file listing index: ", sql::kFileListingIndex));
  (void)migrate_add_file_cache_outcome_columns(conn);
  TRY(run_step(conn, "tasks table: ", sql::kTasks));
  TRY(run_step(conn, "outcomes table: ", sql::kOutcomes));
  TRY(run_step(conn, "task_outcomes table: ", sql::kTaskOutcomes));
  TRY(run_step(conn, "task_tombstones table: ", sql::kTaskTombstones));
  TRY(run_step(conn, "watch_roots table: ", sql::kWatchRoots));
  TRY(run_step(conn, "agent coordination tables: ", sql::kAgentCoordination));
  TRY(run_step(conn, "paired_devices table: ", sql::kPairedDevices));
  TRY(run_step(conn, "sync_manifest table: ", sql::kSyncManifest));
  TRY(run_step(conn, "structured tables: ", sql::kStructuredTables));
  if (auto r = conn.execute(sql::kSeedProfile, kProfileEntityId, kProfileEntityType,
                            kProfileDefaultName);
      !r)
    return common::Err(DbError::schema("default profile: " + r.error().display()));
  TRY(migrate_remove_entity_type_constraint(conn));
  TRY(migrate_rename_profile_entity(conn));
  (void)migrate_add_agent_scope_last_seen_columns(conn);
  TRY(migrate_data_source_entities_to_full_path_ids(conn));
  TRY(migrate_canonicalize_source_file_identity(conn));
  (void)migrate_add_calendar_sync_columns(conn);
  (void)migrate_add_task_claim_columns(conn);
  (void)migrate_add_access_scope_auto_granted_column(conn);
  (void)migrate_add_paired_device_address_columns(conn);
  (void)migrate_add_paired_device_last_synced_column(conn);
  (void)migrate_add_synced_task_digest_column(conn);
  TRY(run_step(conn, "document_provenance table: ", sql::kDocumentProvenance));
  TRY(facts::create_table(conn));
  TRY(postings::create_table(conn));
  TRY(access_requests::create_table(conn));
  (void)migrate_drop_calendar_sync_tables(conn);
  (void)migrate_drop_legacy_access_requests_table(conn);
  common::log_info("Task and Outcome Linking tables initialized");
  return {};
}

}  // namespace db
