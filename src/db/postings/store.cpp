/*
 * Checks, stores and reads job postings, with JSON as the form for input and output. Input goes
 * through the clean functions, which trim it, turn blank values into none and refuse what breaks a
 * limit. posting_json is the way a stored row becomes JSON, both for the replies here and for the
 * code that lists and links postings. Creating looks for a duplicate and inserts under one write
 * transaction, updating lays the given keys over the current row and writes it back whole, and
 * deleting leaves a tombstone behind.
 */
#include "db/postings/store.hpp"

#include <fmt/format.h>

#include <array>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "common/uuid.hpp"
#include "db/crypto.hpp"

namespace db::postings {
namespace {

using common::Json;

// Input is lower-cased before it is compared with these, so entries have to be lower case. Their
// order is also the order in the error message of clean_status.
constexpr std::array<std::string_view, 6> kStatuses = {"saved", "applied", "interviewing", "offer", "rejected",
                                                       "withdrawn"};

// The pointer leads into the given object and is good only while that object lives unchanged. An
// absent key gives nullptr, but a key holding JSON null gives a pointer to that null;
// update_posting relies on the difference.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

struct Saved {
  std::string id, company, title;
  std::optional<std::string> url, text;
};

// After clean_fields succeeds, company and title hold a value, so create_posting dereferences them
// without a test. The other three may be none and are then stored as NULL.
struct Cleaned {
  std::optional<std::string> company, title, url, text, notes;
};

// company, title, url, text, notes in that order, stopping at the first refusal.
DbResult<Cleaned> clean_fields(const Json& input) {
  Cleaned c;
  TRY_ASSIGN(c.company, clean("company", member(input, "company"), 200, true));
  TRY_ASSIGN(c.title, clean("title", member(input, "title"), 200, true));
  TRY_ASSIGN(c.url, clean_url(member(input, "url")));
  TRY_ASSIGN(c.text, clean("text", member(input, "text"), 60000, false));
  TRY_ASSIGN(c.notes, clean("notes", member(input, "notes"), 5000, false));
  return c;
}

DbResult<std::optional<Json>> without_text(Connection& conn, const std::string& id) {
  return posting_json(conn, id, false);
}

// A failed read and an absent row both become JSON null, so trouble in reading a posting back does
// not turn a completed write into an error.
Json posting_or_null(DbResult<std::optional<Json>> posting) {
  return posting.ok() && posting->has_value() ? std::move(**posting) : Json(nullptr);
}

}  // namespace

DbResult<Connection> open(const std::string& db_path) { return connect(db_path); }

DbError query_err(const SqlError& e) { return DbError::query(e.display()); }

// None stands for an absent value, one that is not a string, and one that is blank after trimming;
// only when required is it an error. A number given for notes is therefore treated as no notes,
// not refused. The limit applies to the trimmed text and counts characters by char_count, not
// bytes.
DbResult<std::optional<std::string>> clean(std::string_view key, const Json* value, std::size_t limit,
                                           bool required) {
  std::optional<std::string> out;
  if (value && value->is_string()) {
    std::string trimmed(common::trim(value->get_ref<const std::string&>()));
    if (!trimmed.empty()) out = std::move(trimmed);
  }
  if (out && common::char_count(*out) > limit)
    return common::Err(DbError::query(fmt::format("'{}' must be at most {} characters", key, limit)));
  if (!out && required) return common::Err(DbError::query(fmt::format("'{}' is required", key)));
  return out;
}

// The scheme is tested on a lower-cased copy, so one written in capitals passes, and the URL is
// returned in its own letter case. Only the beginning is checked.
DbResult<std::optional<std::string>> clean_url(const Json* value) {
  TRY_ASSIGN(auto url, clean("url", value, 1000, false));
  if (url) {
    const std::string lowered = common::to_lower(*url);
    if (!lowered.starts_with("http://") && !lowered.starts_with("https://"))
      return common::Err(DbError::query("'url' must start with http:// or https://"));
  }
  return url;
}

// " Applied " gives "applied". None means that no status was given, and each caller decides what
// follows: the list does not filter, a new posting becomes "saved" and an update keeps the old
// status.
DbResult<std::optional<std::string>> clean_status(const Json* value) {
  if (!value || !value->is_string()) return std::optional<std::string>{};
  const std::string trimmed(common::trim(value->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::optional<std::string>{};
  const std::string lowered = common::to_lower(trimmed);
  for (std::string_view status : kStatuses)
    if (lowered == status) return std::optional<std::string>(lowered);
  std::string list;
  for (std::string_view status : kStatuses) list += (list.empty() ? "" : ", ") + std::string(status);
  return common::Err(DbError::query("'status' must be one of: " + list));
}

// Compares word by word without regard to case or the amount of white space: "Senior  Dev" equals
// "senior dev" even when a line break parts the words. None equals blank text, so two postings
// that both lack a text count as the same here.
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  auto key = [](const std::optional<std::string>& text) {
    const std::string whole = text.value_or("");
    std::string joined;
    for (std::string_view word : common::split_white_space(whole)) {
      if (!joined.empty()) joined += ' ';
      joined.append(word);
    }
    return common::to_lower(joined);
  };
  return key(a) == key(b);
}

// Gives what it can read instead of failing the whole posting: a failed query ends the list early,
// and a link with an unreadable column is skipped. The oldest link comes first, with the path
// deciding between equal times.
Json documents_of(Connection& conn, const std::string& id) {
  Json out = Json::array();
  auto stmt = conn.prepare(
      "SELECT file_path, doc_type, fact_refs, linked_at FROM posting_documents WHERE posting_id = ? ORDER BY "
      "linked_at, file_path");
  if (!stmt || !stmt->bind(1, id)) return out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto file = stmt->text(0);
    auto type = stmt->text_opt(1);
    auto refs = stmt->text(2);
    auto linked = stmt->text_opt(3);
    if (!file || !type || !refs || !linked) continue;
    // With exceptions turned off, malformed text gives a discarded value, which becomes an empty
    // array below.
    Json parsed = Json::parse(*refs, nullptr, false);
    Json link = Json::object();
    link["file"] = *file;
    link["document_type"] = text_or_null(*type);
    link["fact_refs"] = parsed.is_discarded() ? Json::array() : std::move(parsed);
    link["linked_at"] = text_or_null(*linked);
    out.push_back(std::move(link));
  }
  return out;
}

// An absent row is a success holding none; an error means that the read itself failed. Working on
// the caller's connection lets it run inside an open transaction, as in the duplicate case of
// create_posting.
DbResult<std::optional<Json>> posting_json(Connection& conn, const std::string& id, bool with_text) {
  auto stmt = conn.prepare(
      "SELECT id, company, title, url, posting_text, status, notes, created_by, created_at, updated_at, applied_at "
      "FROM job_postings WHERE id = ?");
  if (!stmt) return common::Err(query_err(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return common::Err(query_err(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_err(row.error()));
  if (!*row) return std::optional<Json>{};
  // The positions follow the column order of the SELECT above. A new column changes the array
  // size, the loop bound and perhaps the indexes below.
  std::array<std::optional<std::string>, 11> cols;
  for (int col = 0; col < 11; ++col) {
    auto value = stmt->text_opt(col);
    if (!value) return common::Err(query_err(value.error()));
    cols[col] = std::move(*value);
  }
  const std::optional<std::string>& text = cols[4];
  Json out = Json::object();
  out["id"] = cols[0].value_or("");
  out["company"] = cols[1].value_or("");
  out["title"] = cols[2].value_or("");
  out["url"] = text_or_null(cols[3]);
  out["status"] = cols[5].value_or("");
  out["notes"] = text_or_null(cols[6]);
  // Both facts about the text are given even when the text itself is left out, so a list entry can
  // show that there is one. An empty string counts as no text.
  out["has_text"] = text && !text->empty();
  out["text_chars"] = text ? common::char_count(*text) : 0;
  out["created_by"] = text_or_null(cols[7]);
  out["created_at"] = text_or_null(cols[8]);
  out["updated_at"] = text_or_null(cols[9]);
  out["applied_at"] = text_or_null(cols[10]);
  out["documents"] = documents_of(conn, id);
  if (with_text) {
    out["text"] = text_or_null(text);
    // Set together with the text key, even when the text is null, so whoever receives the text
    // receives the mark too.
    out["text_is_untrusted"] = true;
  }
  return std::optional<Json>(std::move(out));
}

DbResult<std::optional<Json>> get_posting(const std::string& db_path, const std::string& id) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return posting_json(conn, std::string(common::trim(id)), true);
}

// The input is checked in full before the database is opened, so refused input takes no lock. A
// duplicate is a success with its own status, not an error.
DbResult<Json> create_posting(const std::string& db_path, const Json& input, const std::string& created_by) {
  TRY_ASSIGN(Cleaned c, clean_fields(input));
  TRY_ASSIGN(auto status, clean_status(member(input, "status")));
  const std::string new_status = status.value_or("saved");

  TRY_ASSIGN(Connection conn, open(db_path));
  // The duplicate test and the insert in one write transaction, so two
  // saves of one posting at the same moment store it once.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  // The texts are the bulk of the table: a row's text is read only when its
  // company and title already match, so a save does not decrypt every
  // stored posting.
  auto stmt = conn.prepare("SELECT id, company, title, url FROM job_postings");
  if (!stmt) return common::Err(query_err(stmt.error()));
  auto text_stmt = conn.prepare("SELECT posting_text FROM job_postings WHERE id = ?");
  if (!text_stmt) return common::Err(query_err(text_stmt.error()));
  // One prepared statement serves every candidate row; the reset has to come first because SQLite
  // refuses to bind a statement that is still being stepped. A row without a readable text does
  // not match.
  auto same_stored_text = [&](const std::string& id) -> DbResult<bool> {
    if (auto r = text_stmt->reset(); !r) return common::Err(query_err(r.error()));
    if (auto r = text_stmt->bind(1, id); !r) return common::Err(query_err(r.error()));
    auto row = text_stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) return false;
    auto text = text_stmt->text_opt(0);
    return text && same_text(*text, c.text);
  };
  std::optional<std::string> duplicate;
  // Without a URL there is no key, and same_url stays false for every row.
  const std::optional<std::string> url_key = c.url ? std::optional(common::to_lower(*c.url)) : std::nullopt;
  while (!duplicate) {
    auto row = stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    auto company = stmt->text(1);
    auto title = stmt->text(2);
    auto url = stmt->text_opt(3);
    if (!id || !company || !title || !url) continue;
    // An equal URL is enough on its own, whatever the company, title and text say.
    const bool same_url = url_key && *url && common::to_lower(**url) == *url_key;
    bool same_role = false;
    // Company and title alone do not make a duplicate: two openings with the same title but
    // different texts are both saved. If the texts match as well, it is a duplicate even under
    // another URL.
    if (!same_url && common::ascii_iequals(*company, *c.company) && common::ascii_iequals(*title, *c.title)) {
      TRY_ASSIGN(same_role, same_stored_text(*id));
    }
    if (same_url || same_role) duplicate = *id;
  }
  // Ends both reads before the connection is used for the insert and commit. same_stored_text
  // works on text_stmt and must not be called after this.
  stmt = Statement();
  text_stmt = Statement();
  // Returns without a commit, which loses nothing because the transaction has only read so far.
  // The reply carries the stored posting, not the values just given.
  if (duplicate) {
    Json out = Json::object();
    out["status"] = "duplicate";
    out["message"] = "This posting is already saved; nothing was created.";
    out["posting"] = posting_or_null(without_text(conn, *duplicate));
    return out;
  }
  const std::string id = "job-" + common::uuid_v4();
  const std::string now = common::utc_zero_offset_now();
  // A posting created as "applied" gets the same time for applied_at as for created_at and
  // updated_at.
  const std::optional<std::string> applied_at = new_status == "applied" ? std::optional(now) : std::nullopt;
  if (auto r = conn.execute(
          "INSERT INTO job_postings (id, company, title, url, posting_text, status, notes, created_by, created_at, "
          "updated_at, applied_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          id, *c.company, *c.title, c.url, c.text, new_status, c.notes, created_by, now, now, applied_at);
      !r)
    return common::Err(query_err(r.error()));
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  Json out = Json::object();
  out["status"] = "saved";
  out["posting"] = posting_or_null(without_text(conn, id));
  return out;
}

DbResult<Json> update_posting(const std::string& db_path, const std::string& id, const Json& input) {
  const std::string trimmed(common::trim(id));
  TRY_ASSIGN(Connection conn, open(db_path));
  // Read with its text, because the UPDATE below writes every column; without it, an update that
  // does not mention the text would have nothing to carry over.
  TRY_ASSIGN(auto current, posting_json(conn, trimmed, true));
  if (!current) return common::Err(DbError::query(fmt::format("no job posting with id '{}'", trimmed)));
  const Json& cur = *current;
  // Looks a key up in the constant JSON, which does not add missing keys, so it may only be asked
  // for keys that posting_json sets. JSON null comes back as none.
  auto kept = [&](const char* key) -> std::optional<std::string> {
    const Json& value = cur[key];
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
  };
  struct Field {
    const char* input_key;
    const char* json_key;
    std::size_t limit;
    bool required;
  };
  // The order matters: the loop picks out the URL by its index 2, and the UPDATE binds values[0]
  // to values[4] by position.
  static constexpr Field kFields[] = {{"company", "company", 200, true},
                                      {"title", "title", 200, true},
                                      {"url", "url", 1000, false},
                                      {"text", "text", 60000, false},
                                      {"notes", "notes", 5000, false}};
  std::array<std::optional<std::string>, 5> values;
  for (std::size_t i = 0; i < 5; ++i) {
    const Field& f = kFields[i];
    const Json* given = member(input, f.input_key);
    // Only an absent key keeps the stored value. A key given as null or "" clears the URL, text or
    // notes, but is an error for company and title.
    if (!given) {
      values[i] = kept(f.json_key);
      continue;
    }
    if (i == 2) {
      TRY_ASSIGN(values[i], clean_url(given));
    } else {
      TRY_ASSIGN(values[i], clean(f.input_key, given, f.limit, f.required));
    }
  }
  const std::string previous = kept("status").value_or("saved");
  TRY_ASSIGN(auto status, clean_status(member(input, "status")));
  // A missing or blank status keeps the previous one, so a status can be changed but not cleared.
  const std::string new_status = status.value_or(previous);
  const std::string now = common::utc_zero_offset_now();
  // Set once, on the first move into "applied"; never cleared or moved.
  std::optional<std::string> applied_at = kept("applied_at");
  // Going from "saved" to "applied" sets the time; going on to "rejected" and back to "applied"
  // keeps that first time. A row already "applied" without a time does not gain one here.
  if (!applied_at && new_status == "applied" && previous != "applied") applied_at = now;
  if (auto r = conn.execute(
          "UPDATE job_postings SET company = ?, title = ?, url = ?, posting_text = ?, status = ?, notes = ?, "
          "updated_at = ?, applied_at = ? WHERE id = ?",
          values[0], values[1], values[2], values[3], new_status, values[4], now, applied_at, trimmed);
      !r)
    return common::Err(query_err(r.error()));
  else if (*r == 0)  // deleted since it was read: nothing was updated
    return common::Err(DbError::query(fmt::format("no job posting with id '{}'", trimmed)));
  Json out = Json::object();
  out["status"] = "updated";
  out["posting"] = posting_or_null(without_text(conn, trimmed));
  return out;
}

DbResult<void> delete_posting(const std::string& db_path, const std::string& id) {
  const std::string trimmed(common::trim(id));
  TRY_ASSIGN(Connection conn, open(db_path));
  // Links, row and tombstone together: a posting deleted without its
  // tombstone would come back from a paired device.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  if (auto r = conn.execute("DELETE FROM posting_documents WHERE posting_id = ?", trimmed); !r)
    return common::Err(query_err(r.error()));
  auto deleted = conn.execute("DELETE FROM job_postings WHERE id = ?", trimmed);
  if (!deleted) return common::Err(query_err(deleted.error()));
  // No tombstone is written on this path, since no posting was removed. The commit still comes
  // before the error, so that error does not mean the database is unchanged.
  if (*deleted == 0) {
    // The links of an unknown id go all the same.
    if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
    return common::Err(DbError::query(fmt::format("no job posting with id '{}'", trimmed)));
  }
  // Each id has one tombstone; deleting a posting whose id already has one moves deleted_at to the
  // newer time.
  if (auto r = conn.execute("INSERT INTO posting_tombstones (posting_id, deleted_at) VALUES (?, ?) ON "
                            "CONFLICT(posting_id) DO UPDATE SET deleted_at = excluded.deleted_at",
                            trimmed, common::utc_zero_offset_now());
      !r)
    return common::Err(query_err(r.error()));
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  return {};
}

}  // namespace db::postings
