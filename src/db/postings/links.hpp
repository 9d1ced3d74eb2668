// Lists of postings and the documents linked to them. A link keeps a
// snapshot of the fact references the document cited when it was linked,
// so the user can later see what was sent to whom and whether those facts
// changed since. Paths are stored in their canonical form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::postings {

inline constexpr std::uint64_t kDefaultPageLimit = 50;
inline constexpr std::uint64_t kMaxPageLimit = 200;

// One page of postings without text, newest activity first (updated_at
// descending, then id), and the number of matches. The search text is
// sought in company, title, notes and text; the status must be one of the six.
DbResult<std::pair<common::Json, std::uint64_t>> list_postings_page(const std::string& db_path,
                                                                    const std::optional<std::string>& search,
                                                                    const std::optional<std::string>& status,
                                                                    const std::optional<std::uint64_t>& limit,
                                                                    std::uint64_t offset);
// {status: "linked", posting_id, file, facts_cited, fact_refs}. A type that
// is not 1 to 40 of a-z, 0-9, "_", "-" is stored as none (an existing
// link keeps its type then).
DbResult<common::Json> link_document(const std::string& db_path, const std::string& posting_id,
                                     const std::string& file_path, const std::optional<std::string>& doc_type,
                                     const std::string& document_text);
DbResult<void> unlink_document(const std::string& db_path, const std::string& posting_id,
                               const std::string& file_path);
// Every link to a document that leaves the index; failures are swallowed.
void forget_document(const std::string& db_path, const std::string& file_path);
// Empties the posting and link tables on the caller's connection; the
// tombstones stay.
DbResult<void> clear_all(Connection& conn);

}  // namespace db::postings
