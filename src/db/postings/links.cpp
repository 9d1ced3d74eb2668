/*
 * Lists stored postings page by page and keeps the links between postings and documents. The list
 * filters rows in C++ and then lets posting_json from the store build each entry of the page.
 * Linking and unlinking write the link and the posting's updated_at in one transaction, which
 * moves the posting to the front of the list. Paths pass through canonical_file_path before they
 * reach a query, so the same document is found again later. forget_document works statement by
 * statement and reports no failure.
 */
#include "db/postings/links.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/canonical_path.hpp"
#include "db/fact_check/scanners.hpp"
#include "db/postings/store.hpp"

namespace db::postings {
namespace {

using common::Json;

// Checks the trimmed, lower-cased form, so " CV " becomes "cv", while "cover letter" gives none
// because of its space. None is stored as NULL, which the COALESCE in link_document relies on.
std::optional<std::string> valid_doc_type(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  std::string type = common::to_lower(common::trim(*given));
  if (type.empty() || type.size() > 40) return std::nullopt;
  for (char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
  return type;
}

// Runs on the caller's connection, so it joins a transaction open there. An id that matches no row
// is not an error, as the count of changed rows is not looked at.
DbResult<void> touch(Connection& conn, const std::string& id, const std::string& now) {
  if (auto r = conn.execute("UPDATE job_postings SET updated_at = ? WHERE id = ?", now, id); !r)
    return common::Err(query_err(r.error()));
  return {};
}

}  // namespace

DbResult<std::pair<Json, std::uint64_t>> list_postings_page(const std::string& db_path,
                                                            const std::optional<std::string>& search,
                                                            const std::optional<std::string>& status,
                                                            const std::optional<std::uint64_t>& limit,
                                                            std::uint64_t offset) {
  TRY_ASSIGN(Connection conn, open(db_path));
  std::optional<std::string> wanted_status;
  if (status) {
    const Json value = *status;
    // An unknown status ends the call before a row is read; a blank one comes back as none and
    // filters nothing.
    TRY_ASSIGN(wanted_status, clean_status(&value));
  }
  std::optional<std::string> needle;
  if (search) {
    std::string lowered = common::to_lower(common::trim(*search));
    // A blank search leaves the needle unset, so it matches like no search at all.
    if (!lowered.empty()) needle = std::move(lowered);
  }
  auto stmt = conn.prepare(
      "SELECT id, company, title, notes, posting_text, status FROM job_postings ORDER BY updated_at DESC, id ASC");
  if (!stmt) return common::Err(query_err(stmt.error()));
  std::vector<std::string> matches;
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    auto company = stmt->text(1);
    auto title = stmt->text(2);
    auto notes = stmt->text_opt(3);
    auto text = stmt->text_opt(4);
    auto row_status = stmt->text(5);
    // These test whether a column could be read, not whether it is NULL; NULL notes and text pass
    // and count as empty below. A row that cannot be read is skipped and missing from the total
    // too.
    if (!id || !company || !title || !notes || !text || !row_status) continue;
    if (wanted_status && *row_status != *wanted_status) continue;
    if (needle) {
      // The fields are joined with spaces, so a search can span two of them: "acme engineer" finds
      // company "Acme" with title "Engineer".
      const std::string haystack = common::to_lower(*company + " " + *title + " " + notes->value_or("") + " " +
                                                    text->value_or(""));
      if (haystack.find(*needle) == std::string::npos) continue;
    }
    matches.push_back(std::move(*id));
  }
  // Lets go of the finished list query before posting_json runs its own on this connection.
  stmt = Statement();
  const std::uint64_t total = matches.size();
  // No limit gives 50, 0 is raised to 1 and 500 is cut to 200.
  const std::uint64_t page_limit = std::clamp<std::uint64_t>(limit.value_or(kDefaultPageLimit), 1, kMaxPageLimit);
  Json page = Json::array();
  // Comparing i - offset avoids the overflow that offset + page_limit could have with a huge
  // offset. With 120 matches, offset 100 and limit 50, the page holds the 20 matches from 100 to
  // 119; an offset past the end gives an empty page with the true total.
  for (std::uint64_t i = offset; i < total && i - offset < page_limit; ++i) {
    TRY_ASSIGN(auto posting, posting_json(conn, matches[i], false));
    // A posting deleted since the scan is left out, though the total still counts it.
    if (posting) page.push_back(std::move(*posting));
  }
  return std::pair<Json, std::uint64_t>(std::move(page), total);
}

DbResult<Json> link_document(const std::string& db_path, const std::string& posting_id, const std::string& file_path,
                             const std::optional<std::string>& doc_type, const std::string& document_text) {
  TRY_ASSIGN(Connection conn, open(db_path));
  const std::string id(common::trim(posting_id));
  TRY_ASSIGN(auto posting, posting_json(conn, id, false));
  if (!posting) return common::Err(DbError::query(fmt::format("no job posting with id '{}'", id)));
  const std::string path = canonical_file_path(file_path);
  // The text is scanned before the transaction begins, so the write lock is not held during that
  // work.
  const fact_check::TextSet refs = fact_check::cited_refs(document_text);
  const Json refs_json(std::vector<std::string>(refs.begin(), refs.end()));
  const std::optional<std::string> type = valid_doc_type(doc_type);
  const std::string now = common::utc_zero_offset_now();
  // The link and the posting's stamp together.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  // Linking the same path again replaces the references and the time in the existing row. A type
  // stored as "cv" survives a later call without a type.
  if (auto r = conn.execute(
          "INSERT INTO posting_documents (posting_id, file_path, doc_type, fact_refs, linked_at) VALUES (?, ?, ?, ?, "
          "?) ON CONFLICT(posting_id, file_path) DO UPDATE SET fact_refs = excluded.fact_refs, linked_at = "
          "excluded.linked_at, doc_type = COALESCE(excluded.doc_type, posting_documents.doc_type)",
          id, path, type, common::dump_compact(refs_json), now);
      !r)
    return common::Err(query_err(r.error()));
  TRY(touch(conn, id, now));
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  Json out = Json::object();
  out["status"] = "linked";
  out["posting_id"] = id;
  out["file"] = path;
  out["facts_cited"] = refs.size();
  out["fact_refs"] = refs_json;
  return out;
}

DbResult<void> unlink_document(const std::string& db_path, const std::string& posting_id,
                               const std::string& file_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  const std::string id(common::trim(posting_id));
  const std::string path = canonical_file_path(file_path);
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  auto removed = conn.execute("DELETE FROM posting_documents WHERE posting_id = ? AND file_path = ?", id, path);
  if (!removed) return common::Err(query_err(removed.error()));
  // Leaves before the stamp, so a posting that lost no link keeps its place in the list.
  if (*removed == 0) return common::Err(DbError::query("that document is not linked to this posting"));
  TRY(touch(conn, id, common::utc_zero_offset_now()));
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  return {};
}

void forget_document(const std::string& db_path, const std::string& file_path) {
  auto conn = open(db_path);
  if (!conn) return;
  const std::string path = canonical_file_path(file_path);
  // The postings are gathered before the delete, since afterwards no row tells which ones had the
  // link.
  std::vector<std::string> postings;
  {
    auto stmt = conn->prepare("SELECT DISTINCT posting_id FROM posting_documents WHERE file_path = ?");
    if (!stmt) return;
    if (stmt->bind(1, path)) {
      while (true) {
        auto row = stmt->step();
        if (!row || !*row) {
          if (!row) postings.clear();  // rows that cannot be read: no postings to stamp
          break;
        }
        if (auto id = stmt->text(0)) postings.push_back(std::move(*id));
      }
    }
  }
  (void)conn->execute("DELETE FROM posting_documents WHERE file_path = ?", path);
  const std::string now = common::utc_zero_offset_now();
  for (const std::string& id : postings) (void)touch(*conn, id, now);
}

// Opens no transaction of its own; a caller that needs both deletes to succeed or fail together
// has to hold one.
DbResult<void> clear_all(Connection& conn) {
  if (auto r = conn.execute("DELETE FROM posting_documents"); !r) return common::Err(query_err(r.error()));
  if (auto r = conn.execute("DELETE FROM job_postings"); !r) return common::Err(query_err(r.error()));
  return {};
}

}  // namespace db::postings
