// The definitions of the tables, indexes, full-text tables and triggers that
// the schema creation makes (and that migrations rebuild). Every statement is
// written to be harmless when run again.
#pragma once

namespace db::schema_sql {

inline constexpr const char* kEntitiesColumns = R"(
    entity_id TEXT PRIMARY KEY,     -- UUID or deterministic hash (or OKF concept_id)
    rowid INTEGER UNIQUE,           -- Auto-increment for FTS5 content_rowid reference
    entity_type TEXT NOT NULL,      -- Open taxonomy: supports OKF types like 'BigQuery Table', 'Metric', etc.
    display_name TEXT NOT NULL,
    metadata JSON                   -- Flexible key-value properties for custom attributes
)";

inline constexpr const char* kKnowledgeGraph = R"(CREATE TABLE IF NOT EXISTS knowledge_graph (
    triple_id TEXT PRIMARY KEY,
    subject_id TEXT REFERENCES entities(entity_id),
    predicate TEXT NOT NULL,        -- e.g. 'WORKS_FOR', 'VOLUNTEERS_WITH', 'ATTENDED'
    object_id TEXT REFERENCES entities(entity_id),
    confidence_score REAL,
    last_updated DATETIME DEFAULT CURRENT_TIMESTAMP
))";

inline constexpr const char* kEmbeddings = R"(CREATE TABLE IF NOT EXISTS embeddings (
    chunk_id TEXT PRIMARY KEY,
    entity_id TEXT REFERENCES entities(entity_id),
    content TEXT NOT NULL,          -- Chunked text content
    embedding BLOB,                 -- 384-dim vector for all-MiniLM-L6-v2
    source_file TEXT,               -- Original file path reference
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

inline constexpr const char* kEmbeddingsSourceIndex =
    "CREATE INDEX IF NOT EXISTS idx_embeddings_source_file ON embeddings(source_file)";

// Lookups of one file compare the stored path with its "\" read as "/":
// these indexes answer them without reading every row.
// Created at the first start of a database that lacks them.
inline constexpr const char* kPathLookupIndexes =
    "CREATE INDEX IF NOT EXISTS idx_embeddings_slash_path ON embeddings(REPLACE(source_file, '\\', '/'));"
    "CREATE INDEX IF NOT EXISTS idx_file_cache_slash_path ON file_cache(REPLACE(file_path, '\\', '/'))";

// The listing of indexed files groups the chunk rows by file and dates each
// group by its newest row: with both columns in one index it reads the index
// in file order instead of every row and then sorting them all by file.
// Created at the first start of a database that lacks it.
inline constexpr const char* kFileListingIndex =
    "CREATE INDEX IF NOT EXISTS idx_embeddings_source_file_created ON embeddings(source_file, created_at)";

// Rows that name an entity, found by it: deleting an entity (a file's, when
// the file goes) has its references checked and its triples removed without
// reading every triple, chunk and timeline event once per entity.
// Created at the first start of a database that lacks them.
inline constexpr const char* kEntityReferenceIndexes =
    "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_subject ON knowledge_graph(subject_id);"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_object ON knowledge_graph(object_id);"
    "CREATE INDEX IF NOT EXISTS idx_embeddings_entity ON embeddings(entity_id);"
    "CREATE INDEX IF NOT EXISTS idx_timeline_events_entity ON timeline_events(entity_id)";

// The entities of one kind, found by it: every search of text reads the
// people's names, which otherwise costs a read of every entity (and, after
// any write, a decryption of every page of them).
// Created at the first start of a database that lacks it.
inline constexpr const char* kEntityTypeIndex = "CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(entity_type)";

inline constexpr const char* kEmbeddingsFts = R"(
CREATE VIRTUAL TABLE IF NOT EXISTS embeddings_fts USING fts5(
    content,
    content='embeddings',
    content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS embeddings_ai AFTER INSERT ON embeddings BEGIN
    INSERT INTO embeddings_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS embeddings_ad AFTER DELETE ON embeddings BEGIN
    INSERT INTO embeddings_fts(embeddings_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER IF NOT EXISTS embeddings_au AFTER UPDATE ON embeddings BEGIN
    INSERT INTO embeddings_fts(embeddings_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
    INSERT INTO embeddings_fts(rowid, content) VALUES (new.rowid, new.content);
END;
)";

// The terms of the full-text index, each once (db/chunk_terms.hpp): where a
// search finds the rows of text that is not a whole indexed word.
inline constexpr const char* kEmbeddingsTerms =
    "CREATE TABLE IF NOT EXISTS embeddings_terms (term TEXT PRIMARY KEY) WITHOUT ROWID";

// The substring index of earlier versions: every three-character piece of
// every chunk, kept by triggers on every write. The vocabulary replaces it.
inline constexpr const char* kDropEmbeddingsTrigram =
    "DROP TRIGGER IF EXISTS embeddings_trigram_ai; DROP TRIGGER IF EXISTS embeddings_trigram_ad; "
    "DROP TRIGGER IF EXISTS embeddings_trigram_au; DROP TABLE IF EXISTS embeddings_trigram;";

// A counter of writes to `embeddings`, kept by triggers so no writer can
// forget it; the search's in-memory vectors are stale when it moves. The
// generation tells one database file's counter from another's. The change
// log names the row of every write, in commit order, so the search can
// bring its vectors up to date by reading just those rows; it is written in
// the writer's own transaction (a rolled-back write leaves no entry) and
// keeps about the last 65,536 entries (a search further behind reloads).
inline constexpr const char* kEmbeddingsChanges = R"(
CREATE TABLE IF NOT EXISTS embeddings_changes (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation TEXT NOT NULL,
    counter INTEGER NOT NULL
);
INSERT OR IGNORE INTO embeddings_changes (id, generation, counter) VALUES (1, lower(hex(randomblob(16))), 0);
CREATE TRIGGER IF NOT EXISTS embeddings_changes_ai AFTER INSERT ON embeddings BEGIN
    UPDATE embeddings_changes SET counter = counter + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS embeddings_changes_ad AFTER DELETE ON embeddings BEGIN
    UPDATE embeddings_changes SET counter = counter + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS embeddings_changes_au AFTER UPDATE ON embeddings BEGIN
    UPDATE embeddings_changes SET counter = counter + 1 WHERE id = 1;
END;
CREATE TABLE IF NOT EXISTS embeddings_change_log (
    seq INTEGER PRIMARY KEY,
    row_id INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS embeddings_change_log_ai AFTER INSERT ON embeddings BEGIN
    INSERT INTO embeddings_change_log (row_id) VALUES (new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS embeddings_change_log_ad AFTER DELETE ON embeddings BEGIN
    INSERT INTO embeddings_change_log (row_id) VALUES (old.rowid);
END;
CREATE TRIGGER IF NOT EXISTS embeddings_change_log_au AFTER UPDATE ON embeddings BEGIN
    INSERT INTO embeddings_change_log (row_id) VALUES (old.rowid);
    INSERT INTO embeddings_change_log (row_id) VALUES (new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS embeddings_change_log_trim AFTER INSERT ON embeddings_change_log
WHEN new.seq % 1024 = 0 BEGIN
    DELETE FROM embeddings_change_log WHERE seq <= new.seq - 65536;
END;
)";

inline constexpr const char* kEntitiesFtsTable = R"(
CREATE VIRTUAL TABLE IF NOT EXISTS entities_fts USING fts5(
    display_name,
    content='entities',
    content_rowid=rowid
);
)";

inline constexpr const char* kEntitiesFtsTriggers = R"(
CREATE TRIGGER IF NOT EXISTS entities_ai AFTER INSERT ON entities BEGIN
    INSERT INTO entities_fts(rowid, display_name) VALUES (new.rowid, new.display_name);
END;
CREATE TRIGGER IF NOT EXISTS entities_ad AFTER DELETE ON entities BEGIN
    INSERT INTO entities_fts(entities_fts, rowid, display_name) VALUES ('delete', old.rowid, old.display_name);
END;
CREATE TRIGGER IF NOT EXISTS entities_au AFTER UPDATE ON entities BEGIN
    INSERT INTO entities_fts(entities_fts, rowid, display_name) VALUES ('delete', old.rowid, old.display_name);
    INSERT INTO entities_fts(rowid, display_name) VALUES (new.rowid, new.display_name);
END;
)";

inline constexpr const char* kTimeline = R"(
CREATE TABLE IF NOT EXISTS timeline_events (
    event_id TEXT PRIMARY KEY,
    entity_id TEXT REFERENCES entities(entity_id),
    event_type TEXT NOT NULL CHECK(event_type IN ('Note', 'Email', 'Transcript', 'Calendar_Item', 'File_Added', 'Daily_Log')),
    content TEXT,
    metadata JSON,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_timeline_created ON timeline_events(created_at DESC);
)";

inline constexpr const char* kAccessControl = R"(
CREATE TABLE IF NOT EXISTS access_scopes (
    agent_id TEXT PRIMARY KEY,
    profile_scope INTEGER DEFAULT 0 CHECK(profile_scope IN (0, 1)),
    communication_scope INTEGER DEFAULT 0 CHECK(communication_scope IN (0, 1)),
    full_rw_scope INTEGER DEFAULT 0 CHECK(full_rw_scope IN (0, 1)),
    granted_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_seen_ip TEXT,
    last_seen_at DATETIME
);
CREATE TABLE IF NOT EXISTS file_cache (
    file_path TEXT PRIMARY KEY,
    last_modified TEXT,
    file_size INTEGER,
    index_status TEXT NOT NULL DEFAULT 'indexed',
    skip_reason TEXT
);
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
)";

inline constexpr const char* kTasks = R"(
CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL CHECK(status IN ('Active', 'Completed', 'Blocked', 'Deferred', 'Cancelled')),
    due_date TEXT,
    priority TEXT CHECK(priority IN ('critical', 'high', 'medium', 'low')),
    category TEXT,
    related_entities JSON,
    expected_outcomes JSON,
    linked_outcome_ids JSON,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_due_date ON tasks(due_date);
)";

inline constexpr const char* kOutcomes = R"(
CREATE TABLE IF NOT EXISTS outcomes (
    id TEXT PRIMARY KEY,
    task_id TEXT REFERENCES tasks(id),
    outcome_type TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    date TEXT NOT NULL,
    evidence JSON,
    related_entities JSON,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_outcomes_task_id ON outcomes(task_id);
CREATE INDEX IF NOT EXISTS idx_outcomes_date ON outcomes(date);
)";

inline constexpr const char* kTaskOutcomes = R"(CREATE TABLE IF NOT EXISTS task_outcomes (
    task_id TEXT REFERENCES tasks(id),
    outcome_id TEXT REFERENCES outcomes(id),
    PRIMARY KEY (task_id, outcome_id)
))";

inline constexpr const char* kTaskTombstones = R"(CREATE TABLE IF NOT EXISTS task_tombstones (
    task_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))";

inline constexpr const char* kWatchRoots = R"(CREATE TABLE IF NOT EXISTS watch_roots (
    root_id TEXT PRIMARY KEY,
    label TEXT,
    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0, 1)),
    missing INTEGER NOT NULL DEFAULT 0 CHECK(missing IN (0, 1))
))";

inline constexpr const char* kAgentCoordination = R"(
CREATE TABLE IF NOT EXISTS agent_tokens (
    token_hash TEXT PRIMARY KEY,    -- SHA-256 hex of the raw token; raw value never stored
    agent_id TEXT NOT NULL,
    label TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_used_at DATETIME,
    revoked_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_agent_tokens_agent ON agent_tokens(agent_id);
CREATE TABLE IF NOT EXISTS agent_events (
    seq INTEGER PRIMARY KEY,
    event_type TEXT NOT NULL,       -- 'message', 'task_claimed', 'task_released', 'task_status_changed'
    agent_id TEXT,                  -- the actor; NULL for system events
    ref_id TEXT,                    -- id of the related row (message id or task id)
    payload JSON,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_agent_events_type ON agent_events(event_type);
CREATE TABLE IF NOT EXISTS agent_event_cursors (
    agent_id TEXT PRIMARY KEY,
    last_seen_seq INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS chat_messages (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    body TEXT NOT NULL,
    reply_to TEXT REFERENCES chat_messages(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_created ON chat_messages(created_at);
CREATE TABLE IF NOT EXISTS chat_receipts (
    message_id TEXT NOT NULL REFERENCES chat_messages(id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL,
    delivered_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    acked_at DATETIME,
    delivery_count INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (message_id, agent_id)
);
)";

inline constexpr const char* kPairedDevices = R"(
CREATE TABLE IF NOT EXISTS paired_devices (
    device_id TEXT PRIMARY KEY,
    label TEXT,
    paired_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_seen_at DATETIME,
    revoked_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_paired_devices_revoked ON paired_devices(revoked_at);
CREATE TABLE IF NOT EXISTS paired_device_address_failures (
    device_id TEXT NOT NULL,
    address TEXT NOT NULL,
    first_failed_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (device_id, address)
);
CREATE TABLE IF NOT EXISTS paired_device_answers (
    device_id TEXT PRIMARY KEY,
    address TEXT,
    address_at TEXT,
    relay_at TEXT
);
)";

inline constexpr const char* kSyncManifest = R"(
CREATE TABLE IF NOT EXISTS sync_manifest (
    relative_path TEXT PRIMARY KEY,
    content_hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime INTEGER NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    deleted_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_sync_manifest_deleted ON sync_manifest(deleted_at);
CREATE TABLE IF NOT EXISTS sync_peer_files (
    device_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    PRIMARY KEY (device_id, relative_path)
);
CREATE TABLE IF NOT EXISTS sync_peer_tasks (
    device_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    content_digest TEXT,
    PRIMARY KEY (device_id, task_id)
);
CREATE TABLE IF NOT EXISTS sync_task_authors (
    task_id TEXT PRIMARY KEY,
    updated_at TEXT NOT NULL,
    content_digest TEXT NOT NULL,
    device_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS task_held_versions (
    task_id TEXT NOT NULL,
    content_digest TEXT NOT NULL,
    held_order INTEGER NOT NULL,
    in_line INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (task_id, content_digest)
);
)";

inline constexpr const char* kStructuredTables = R"(
CREATE TABLE IF NOT EXISTS structured_tables (
    id TEXT PRIMARY KEY,
    source_file TEXT NOT NULL,
    sheet_name TEXT NOT NULL,
    headers JSON NOT NULL,
    rows JSON NOT NULL,
    row_count INTEGER NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(source_file, sheet_name)
);
CREATE INDEX IF NOT EXISTS idx_structured_tables_source_file ON structured_tables(source_file);
)";

inline constexpr const char* kDocumentProvenance = R"(CREATE TABLE IF NOT EXISTS document_provenance (
    source_file TEXT PRIMARY KEY,
    provenance TEXT NOT NULL CHECK (provenance IN ('source', 'derived')),
    set_by TEXT,
    set_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

inline constexpr const char* kSeedProfile =
    "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name, metadata) "
    "VALUES (?, 1, ?, ?, '{}')";

}  // namespace db::schema_sql
