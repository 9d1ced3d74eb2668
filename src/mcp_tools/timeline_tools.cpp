// append_daily_log and get_timeline_events: agents add dated entries to the
// timeline under their own identity (taken from the connection, never from
// an argument) and page back through it, newest first.
#include <fmt/format.h>

#include "db/timeline.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;

Json tool_append_daily_log(const mcp_server::McpState& state, const std::string& agent, const std::string& ip,
                           Json args, Json id) {
  auto text = required_text_arg(args, "text");
  if (!text) return mcp_server::jsonrpc_error(id, -32602, "Missing 'text' parameter");
  // The event type is fixed here and the author is the calling agent, so the text is the only part
  // the caller chooses.
  auto event = db::insert_timeline_event(tool_db_path(state), "Daily_Log", *text, agent);
  // Logged before the error return so that failed appends are recorded too; event is read only in
  // the branch where it holds a value.
  emit_mcp_log(state, agent, ip, "append_daily_log", fmt::format("text='{}'", *text),
               fmt::format("Agent appended daily timeline log: '{}'", *text),
               event ? fmt::format("Success: Daily log appended (ID: {})", event->event_id) : error_response(event.error()));
  if (!event) return mcp_server::mcp_text_error(id, "Failed to append log: " + mcp_tools::agent_text(event.error()));
  // Sent only once the entry is stored, so a UI that reloads on this event finds it.
  emit_vault_changed(state, {"timeline"}, "append_daily_log", "Daily log appended: " + *text);
  Json value = Json::object();
  value["status"] = "success";
  value["event_id"] = event->event_id;
  value["created_at"] = event->created_at;
  return mcp_server::mcp_structured_success(
      id, fmt::format("Successfully appended daily log. Event ID: {} (recorded {} UTC)", event->event_id, event->created_at),
      std::move(value));
}

std::string timeline_text(const std::vector<Json>& events, std::uint64_t total, std::uint64_t offset) {
  // An offset past the last event also ends here, so this text does not prove that the timeline is
  // empty.
  if (events.empty()) return "No timeline events found.";
  std::string blocks;
  for (const auto& event : events) {
    // The blank line goes in front of every block but the first, so the text has none at its end
    // before the footer.
    if (!blocks.empty()) blocks += "\n\n";
    std::string label = string_or(event, "type", "Unknown");
    if (const Json* agent = arg(event, "agent"); agent && agent->is_string()) label += " \u00b7 " + agent->get<std::string>();
    blocks += fmt::format("[{}] {}\n{}", string_or(event, "timestamp", "unknown"), label, string_or(event, "content", ""));
  }
  return fmt::format("Timeline events ({} shown of {}):\n\n{}", events.size(), total, blocks) +
         paging_footer(offset, events.size(), total);
}

Json tool_get_timeline_events(const mcp_server::McpState& state, const std::string& agent, const std::string& ip,
                              Json args, Json id) {
  const std::uint64_t limit = page_size_arg(args, "limit");
  // The offset counts events to skip: with a limit of 10, an offset of 10 asks for the second
  // page.
  const std::uint64_t offset = count_arg(args, "offset").value_or(0);
  auto page = db::get_recent_timeline_events_page(tool_db_path(state), limit, offset);
  emit_mcp_log(state, agent, ip, "get_timeline_events", fmt::format("limit={}, offset={}", limit, offset),
               "Agent requested timeline events",
               page ? fmt::format("Returned: {} of {} timeline events", page->events.size(), page->total)
                    : error_response(page.error()));
  if (!page) return mcp_server::mcp_text_error(id, "Failed to fetch timeline events: " + mcp_tools::agent_text(page.error()));
  // The text and the count must be taken before the events are moved into the reply below;
  // afterwards the vector can no longer be relied on to hold them.
  std::string text = timeline_text(page->events, page->total, offset);
  const std::size_t returned = page->events.size();
  Json value = Json::object();
  value["count"] = returned;
  value["events"] = Json(std::move(page->events));
  // page->total is still valid here, since only the events were moved out of the page.
  return mcp_server::mcp_structured_success(id, std::move(text),
                                            mcp_server::with_paging(std::move(value), page->total, returned, offset, limit));
}

}  // namespace

// Adds to the shared handler table; the names must match those the handlers log.
void add_timeline_tools(Handlers& handlers) {
  handlers["append_daily_log"] = tool_append_daily_log;
  handlers["get_timeline_events"] = tool_get_timeline_events;
}

}  // namespace mcp_tools
