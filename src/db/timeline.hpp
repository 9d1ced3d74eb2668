// The timeline: dated entries of what happened in the vault (files indexed,
// daily log lines, ...), all tied to the user-profile entity.
#pragma once

#include <optional>
#include <string>

#include "db/error.hpp"

namespace db {

struct TimelineEventRef {
  std::string event_id;
  std::string created_at;
};

// Stores one entry under a new UUID v4 with the current time. A non-blank
// agent name is kept as the metadata {"agent": name}; otherwise no metadata.
// The table's CHECK decides which event types are accepted.
DbResult<TimelineEventRef> insert_timeline_event(const std::string& db_path, const std::string& event_type,
                                                 const std::string& content,
                                                 const std::optional<std::string>& agent = std::nullopt);

}  // namespace db
