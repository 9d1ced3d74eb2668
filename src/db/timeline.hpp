// The timeline: dated entries of what happened in the vault (files indexed,
// daily log lines, ...), all tied to the user-profile entity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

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

// insert_timeline_event of each of `contents` (no agent), in one statement:
// for a writer storing many files in one transaction, where a statement per
// entry cost more than the entry.
DbResult<void> insert_timeline_events(const std::string& db_path, const std::string& event_type,
                                      const std::vector<std::string>& contents);

// Content longer than this many UTF-8 bytes is cut in a page (the stored
// text stays whole), so a page fits an agent's tool reply.
inline constexpr std::size_t kTimelineContentBytes = 500;

struct TimelinePage {
  // {id, entity_id?, type, content?, content_truncated?, timestamp, agent?}
  std::vector<common::Json> events;  // newest first, same second by id
  std::uint64_t total = 0;           // every event in the table
};

// A limit or offset above the largest signed 64-bit value is a query error.
DbResult<TimelinePage> get_recent_timeline_events_page(const std::string& db_path, std::uint64_t limit,
                                                       std::uint64_t offset);

// The first bytes of `text` up to the last character boundary at or below
// `max_bytes`, or none when the text is not longer.
std::optional<std::string_view> cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace db
