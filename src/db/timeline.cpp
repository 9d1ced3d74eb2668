/*
 * Writes timeline rows one at a time or as a JSON array expanded by SQL, and reads them back as
 * pages of JSON objects. The functions that touch the database take a path and connect for
 * themselves, so they share no state here. The batch writer hands the texts JSON cannot carry to
 * the single-row writer, and the page reader shortens long content with the boundary cutter.
 */
#include "db/timeline.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db/crypto.hpp"
#include "db/profile_entity.hpp"
#include "db/tasks/query_steps.hpp"

#include <limits>

namespace db {

DbResult<TimelineEventRef> insert_timeline_event(const std::string& db_path, const std::string& event_type,
                                                 const std::string& content,
                                                 const std::optional<std::string>& agent) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TimelineEventRef ref{common::uuid_v4(), {}};
  std::optional<std::string> metadata;
  // Trimming only decides whether the name is blank; the name is stored as given, outer spaces
  // included.
  if (agent && !common::trim(*agent).empty()) metadata = common::dump_compact(common::Json{{"agent", *agent}});
  if (auto r = conn.execute_cached(
          "INSERT INTO timeline_events (event_id, entity_id, event_type, content, metadata, created_at) "
          "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
          ref.event_id, kProfileEntityId, event_type, content, metadata);
      !r)
    return common::Err(query_error(r.error()));
  // SQLite's clock set the time, so it is read back by the new id instead of being computed here.
  auto stmt = conn.prepare_cached("SELECT created_at FROM timeline_events WHERE event_id = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, ref.event_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (*row) ref.created_at = stmt->as_text(0).value_or("");
  return ref;
}

DbResult<void> insert_timeline_events(const std::string& db_path, const std::string& event_type,
                                      const std::vector<std::string>& contents) {
  // One [id, content] pair per entry: the texts "a" and "b" become [[id1,"a"],[id2,"b"]], which
  // json_each turns into two rows, with ->>0 giving the id and ->>1 the text.
  common::Json rows = common::Json::array();
  std::vector<const std::string*> one_by_one;  // what a JSON text cannot carry
  for (const std::string& content : contents) {
    if (common::is_valid_utf8(content))
      rows.push_back(common::Json::array({common::uuid_v4(), content}));
    else
      one_by_one.push_back(&content);
  }
  if (!rows.empty()) {
    TRY_ASSIGN(Connection conn, connect(db_path));
    if (auto r = conn.execute_cached(
            "INSERT INTO timeline_events (event_id, entity_id, event_type, content, metadata, created_at) "
            "SELECT value->>0, ?, ?, value->>1, NULL, CURRENT_TIMESTAMP FROM json_each(?)",
            std::string(kProfileEntityId), event_type, common::dump_compact(rows));
        !r)
      return common::Err(query_error(r.error()));
  }
  // Bound as plain parameters, with no JSON in between. These rows go in after the batch, wherever
  // they stood in `contents`.
  for (const std::string* content : one_by_one) TRY(insert_timeline_event(db_path, event_type, *content));
  return {};
}

std::optional<std::string_view> cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::nullopt;
  // text[cut] is the first byte left out, and it exists because the text is longer than max_bytes.
  // With "aé" (61 C3 A9) and a limit of 2, text[2] is a continuation byte, so cut moves to 1 and
  // "a" remains. A first character wider than the limit leaves an empty view.
  std::size_t cut = max_bytes;
  // A continuation byte (10xxxxxx) is inside a character: move back to its start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

DbResult<TimelinePage> get_recent_timeline_events_page(const std::string& db_path, std::uint64_t limit,
                                                       std::uint64_t offset) {
  namespace td = tasks_detail;
  TRY_ASSIGN(Connection conn, connect(db_path));
  TimelinePage page;
  {
    // Counted without limit or offset, so a page past the end has no events but still the full
    // total.
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT COUNT(*) FROM timeline_events"));
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (has_row) {
      TRY_SQL_ASSIGN(std::int64_t total, stmt.int64(0));
      page.total = static_cast<std::uint64_t>(total);
    }
  }
  // SQLite binds signed 64-bit integers: 2^64-1 would be cast to -1, and a negative LIMIT means no
  // limit at all.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (limit > kMax || offset > kMax)
    return common::Err(DbError::query("limit and offset must not exceed 9223372036854775807"));
  // CURRENT_TIMESTAMP has whole seconds and a batch shares one value, so event_id settles ties;
  // without it, rows could repeat or go missing between pages.
  TRY_ASSIGN(Statement stmt, td::prepare(conn,
                                         "SELECT event_id, entity_id, event_type, content, created_at, metadata FROM "
                                         "timeline_events ORDER BY created_at DESC, event_id ASC LIMIT ? OFFSET ?"));
  TRY_SQL(stmt.bind_all(static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)));
  for (;;) {
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    common::Json event = common::Json::object();
    TRY_SQL_ASSIGN(event["id"], stmt.text(0));
    TRY_SQL_ASSIGN(auto entity, stmt.text_opt(1));
    if (entity) event["entity_id"] = *entity;
    TRY_SQL_ASSIGN(event["type"], stmt.text(2));
    TRY_SQL_ASSIGN(auto content, stmt.text_opt(3));
    if (content) {
      // The dots come on top of the limit, so cut content can reach 503 bytes.
      if (auto cut = cut_at_char_boundary(*content, kTimelineContentBytes)) {
        event["content"] = std::string(*cut) + "...";
        event["content_truncated"] = true;
      } else {
        event["content"] = *content;
      }
    }
    TRY_SQL_ASSIGN(event["timestamp"], stmt.text(4));
    TRY_SQL_ASSIGN(auto metadata, stmt.text_opt(5));
    if (metadata) {
      // With exceptions off, malformed metadata parses to a discarded value that is no object, so
      // the event just lacks its agent.
      const common::Json parsed = common::Json::parse(*metadata, nullptr, false);
      if (parsed.is_object() && parsed.contains("agent") && parsed["agent"].is_string())
        event["agent"] = parsed["agent"];
    }
    page.events.push_back(std::move(event));
  }
  return page;
}

}  // namespace db
