// Migrations that bring databases of older layouts forward. The schema
// creation calls every one at every start, in its fixed order, on its one
// connection; none records that it ran. "Never fails" migrations are ALTER /
// DROP lists whose statements fail harmlessly once applied.
#pragma once

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

DbResult<void> migrate_add_file_cache_outcome_columns(Connection& conn);       // never fails
DbResult<void> migrate_remove_entity_type_constraint(Connection& conn);
DbResult<void> migrate_rename_profile_entity(Connection& conn);
DbResult<void> migrate_add_agent_scope_last_seen_columns(Connection& conn);    // never fails
DbResult<void> migrate_data_source_entities_to_full_path_ids(Connection& conn);
DbResult<void> migrate_canonicalize_source_file_identity(Connection& conn);
DbResult<void> migrate_add_calendar_sync_columns(Connection& conn);            // never fails
DbResult<void> migrate_add_task_claim_columns(Connection& conn);               // never fails
DbResult<void> migrate_add_access_scope_auto_granted_column(Connection& conn); // never fails
DbResult<void> migrate_add_paired_device_address_columns(Connection& conn);    // never fails
DbResult<void> migrate_add_paired_device_last_synced_column(Connection& conn); // never fails
DbResult<void> migrate_add_synced_task_digest_column(Connection& conn);      // never fails
DbResult<void> migrate_drop_calendar_sync_tables(Connection& conn);            // never fails
DbResult<void> migrate_drop_legacy_access_requests_table(Connection& conn);    // never fails
// Creates the vocabulary of the chunks and fills it from the full-text
// index, and drops the substring index of earlier versions, all in one
// transaction. On failure the database stays as it was (the search then
// reads the chunk text itself when the vocabulary is missing).
DbResult<void> migrate_add_embeddings_vocabulary(Connection& conn);

}  // namespace db
