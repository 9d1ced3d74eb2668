// link_outcome_to_task: an agent records a result that advances a task (a
// call, an e-mail, a decision). The storage keeps and links the outcome; the
// vault gets its mirror note under "outcomes". A note that cannot be written
// is only a warning: the outcome stays linked and the reply is a success.
#include <fmt/format.h>


#include "common/log.hpp"
#include "db/tasks/outcomes.hpp"
#include "db/tasks/task_rows.hpp"
#include "ingestion/writers/outcome_mirror_file.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/task_args.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;

// Returns nothing, since its caller's reply does not depend on the note. The outcome must hold a
// text under "task_id": indexing a const JSON object with a missing key is not allowed.
void write_outcome_note(const mcp_server::McpState& state, const std::string& db_path, const Json& outcome) {
  std::string task_title = "Unknown Task";
  // The outcome carries only the task's id, so the title is looked up for the note. If the lookup
  // fails, the note is still written with the placeholder title.
  if (auto task = db::get_task(db_path, outcome["task_id"].get<std::string>()))
    task_title = string_or(*task, "title", "Unknown Task");
  auto written = ingestion::create_outcome_vault_file(tool_vault_path(state), outcome, task_title);
  if (!written) {
    common::log_info("Warning: failed to write outcome vault file: {}", written.error());
  }
}

Json tool_link_outcome_to_task(const mcp_server::McpState& state, const std::string& agent, const std::string& ip,
                               Json args, Json id) {
  auto task_id = required_text_arg(args, "task_id");
  auto outcome_type = required_text_arg(args, "outcome_type");
  auto title = required_text_arg(args, "title");
  auto date = required_text_arg(args, "date");
  // An empty text counts as missing here. The reply names all four parameters, whichever one is
  // absent.
  if (!task_id || !outcome_type || !title || !date)
    return mcp_server::jsonrpc_error(id, -32602, "Missing required parameters: task_id, outcome_type, title, date");
  if (auto refusal = malformed_when(args, "date")) return mcp_server::jsonrpc_error(id, -32602, *refusal);
  const auto description = text_arg(args, "description");
  const auto related = text_list_arg(args, "related_entities");
  const Json* evidence_arg = arg(args, "evidence");
  // Evidence may be any JSON value, so it is copied without a type check. The optional keeps "not
  // given" apart from a value that was given.
  const std::optional<Json> evidence = evidence_arg ? std::optional<Json>(*evidence_arg) : std::nullopt;

  const std::string db_path = tool_db_path(state);
  // The link is stored before any note is written, so the note can carry the id the storage
  // assigned and a failed link leaves no note behind.
  auto linked = db::link_outcome_to_task(db_path, *task_id, *outcome_type, *title, description, *date, related, evidence);
  std::string response;
  if (linked) {
    response = fmt::format("Success: linked outcome to task '{}'", *task_id);
    Json outcome = {{"id", string_or(*linked, "outcome_id", "unknown")},
                    {"task_id", *task_id},
                    {"outcome_type", *outcome_type},
                    {"title", *title},
                    {"date", *date}};
    // The optional members are added only when given, so the note writer sees no key for something
    // the agent left out.
    if (description) outcome["description"] = *description;
    if (related) outcome["related_entities"] = *related;
    if (evidence) outcome["evidence"] = *evidence;
    write_outcome_note(state, db_path, outcome);
  } else {
    response = error_response(linked.error());
  }
  const std::string message = fmt::format("Agent linked outcome to task '{}'", *task_id);
  emit_mcp_log(state, agent, ip, "link_outcome_to_task",
               fmt::format("task_id='{}', outcome_type='{}', title='{}'", *task_id, *outcome_type, *title), message,
               response);
  // A failed link returns after the log entry but before the change event, so an event is sent
  // only when something was stored. The log line and this reply word the same error through
  // different helpers.
  if (!linked) return mcp_server::mcp_text_error(id, "Failed to link outcome: " + mcp_tools::agent_text(linked.error()));
  emit_vault_changed(state, {"tasks", "entities", "graph"}, "link_outcome_to_task", message);
  // The reply is the storage's own result, not the outcome object assembled for the note.
  return mcp_server::mcp_json_success(id, *linked);
}

}  // namespace

void add_outcome_tool(Handlers& handlers) { handlers["link_outcome_to_task"] = tool_link_outcome_to_task; }

}  // namespace mcp_tools
