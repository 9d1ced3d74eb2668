// The user's review of facts: the review list, confirming (with optional
// edits), rejecting or restoring, editing, deleting, and the tombstones
// deletions leave for paired devices.
//
// Content is the statement and the fields (compared ignoring key order);
// the version grows by exactly 1 in an operation that changes content and
// never otherwise. Fact ids are trimmed, except by record_fact_tombstone.
#pragma once

#include <string>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/facts/record.hpp"
#include "db/sqlite.hpp"

namespace db::facts {

inline constexpr const char* kDesktopReviewer = "user (desktop app)";
inline constexpr const char* kFactsFileReviewer = "user (facts.md)";

// Every fact: inferred, then confirmed, then rejected; within a status by
// lower-cased domain, kind, statement (stable).
DbResult<common::Json> list_facts_for_review(const std::string& db_path);

// {status: "confirmed", content_changed, fact}.
DbResult<common::Json> confirm_fact(const std::string& db_path, const std::string& id, const common::Json& edits,
                                    const std::string& reviewer);
// The same on an open connection; `dispute_check` off when a dispute is
// being resolved. A fact deleted between the load and the write is reported
// missing, not confirmed.
DbResult<common::Json> confirm_inner(Connection& conn, const std::string& id, const common::Json& edits,
                                     const std::string& reviewer, bool dispute_check);
// {status, fact}: any status the table accepts, from any status.
DbResult<common::Json> set_status(const std::string& db_path, const std::string& id, const std::string& status,
                                  const std::string& reviewer);
// {status: "edited", content_changed, fact}; always moves `updated_at`.
DbResult<common::Json> edit_fact(const std::string& db_path, const std::string& id, const common::Json& edits);
// Validates statement, fields and tags (in that order) and applies them to
// the record in memory. Gives whether the content changed.
DbResult<bool> apply_edits(Fact& fact, const common::Json& edits);
// Deletes the fact, detaches its children and writes its tombstone, all or
// nothing: a deletion without its tombstone would come back from a paired
// device.
DbResult<void> delete_fact(const std::string& db_path, const std::string& id);
// Upserts the tombstone, keeping the later deletion time.
DbResult<void> record_fact_tombstone(const std::string& db_path, const std::string& id, const std::string& deleted_at);

}  // namespace db::facts
