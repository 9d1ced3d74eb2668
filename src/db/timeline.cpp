#include "db/timeline.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db/crypto.hpp"
#include "db/profile_entity.hpp"

namespace db {

DbResult<TimelineEventRef> insert_timeline_event(const std::string& db_path, const std::string& event_type,
                                                 const std::string& content,
                                                 const std::optional<std::string>& agent) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TimelineEventRef ref{common::uuid_v4(), {}};
  std::optional<std::string> metadata;
  if (agent && !common::trim(*agent).empty()) metadata = common::dump_compact(common::Json{{"agent", *agent}});
  if (auto r = conn.execute(
          "INSERT INTO timeline_events (event_id, entity_id, event_type, content, metadata, created_at) "
          "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
          ref.event_id, kProfileEntityId, event_type, content, metadata);
      !r)
    return common::Err(query_error(r.error()));
  auto stmt = conn.prepare("SELECT created_at FROM timeline_events WHERE event_id = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, ref.event_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (*row) ref.created_at = stmt->as_text(0).value_or("");
  return ref;
}

}  // namespace db
