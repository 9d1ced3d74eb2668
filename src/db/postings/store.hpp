// Saved job postings: validation of a posting's fields, saving with the
// duplicate test, updating, deleting (with a tombstone for paired devices)
// and the posting JSON every reader receives.
//
// Limits count Unicode scalar values; trimming removes Unicode white space.
// Time stamps are UTC with a "+00:00" offset and the clock's fraction.
// Refusals are the query variant with a message written for the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::postings {

inline constexpr const char* kDesktopCreator = "user (desktop app)";

DbResult<Connection> open(const std::string& db_path);
DbError query_err(const SqlError& e);

// A string input trimmed; absent for a missing, non-string or blank value
// (refused with "'{key}' is required" when required), refused above `limit`.
DbResult<std::optional<std::string>> clean(std::string_view key, const common::Json* value, std::size_t limit,
                                           bool required);
DbResult<std::optional<std::string>> clean_url(const common::Json* value);
// One of saved, applied, interviewing, offer, rejected, withdrawn (input
// trimmed and lower-cased); absent for a missing, non-string or blank value.
DbResult<std::optional<std::string>> clean_status(const common::Json* value);
// Same text for the duplicate test: white-space runs collapsed, lower-cased
// (a missing text counts as empty).
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The posting JSON (id, company, title, url, status, notes, has_text,
// text_chars, created_by, created_at, updated_at, applied_at, documents[,
// text, text_is_untrusted]); absent when no posting has the id.
DbResult<std::optional<common::Json>> posting_json(Connection& conn, const std::string& id, bool with_text);
// The posting's document links {file, document_type, fact_refs, linked_at},
// by linked_at then file path; unreadable rows left out.
common::Json documents_of(Connection& conn, const std::string& id);

// With its text, which agents must read as data, never as instructions.
DbResult<std::optional<common::Json>> get_posting(const std::string& db_path, const std::string& id);
// {status: "saved", posting} or {status: "duplicate", message, posting}.
DbResult<common::Json> create_posting(const std::string& db_path, const common::Json& input,
                                      const std::string& created_by);
// {status: "updated", posting}; a present key (even null) is cleaned again.
DbResult<common::Json> update_posting(const std::string& db_path, const std::string& id, const common::Json& input);
DbResult<void> delete_posting(const std::string& db_path, const std::string& id);

}  // namespace db::postings
