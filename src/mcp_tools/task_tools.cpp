// The task board tools: create_task, update_task, update_task_status,
// claim_task, release_task, delete_task, list_tasks, search_tasks and
// get_task_context. Each reads its arguments, makes one storage call, keeps
// the task's mirror file in the vault in step where the task changed, logs
// the call for the agents view and tells the UI what to refresh.
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/tasks/outcomes.hpp"
#include "db/tasks/task_claims.hpp"
#include "db/tasks/task_delete.hpp"
#include "db/tasks/task_listing.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/task_writes.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/task_args.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using db::DbResult;

// An integer that fits in signed 64 bits; a fraction or a larger number
// never becomes a guard the agent did not mean (malformed_version refuses it).
std::optional<std::int64_t> version_arg(const Json& args, std::string_view key) {
  const Json* value = arg(args, key);
  if (!value) return std::nullopt;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // 9223372036854775807 is returned as it is; 9223372036854775808 would turn negative in the cast,
  // so it yields nothing instead.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// -32602 is JSON-RPC's "invalid params" code. The handlers use this for absent arguments and for
// refused values alike, and they return it before they log the call, so such calls leave no entry
// from here.
Json missing(const Json& id, const char* message) { return mcp_server::jsonrpc_error(id, -32602, message); }

// A guard given in a form that is read as no guard would let a change
// through that the agent meant to make conditional.
std::optional<std::string> malformed_version(const Json& args) {
  const Json* value = arg(args, "expected_version");
  // Absent and null both mean "no guard" and pass, as does 3. Values such as 3.5 or "3" are
  // present but unreadable to version_arg, so they get the refusal. Handlers that take a guard
  // must call this before the storage call, since version_arg alone cannot tell a bad guard from
  // none.
  if (!value || value->is_null() || version_arg(args, "expected_version")) return std::nullopt;
  return "'expected_version' must be a whole number (the task's version)";
}


// Runs after the database change has succeeded. A file that cannot be written is therefore only
// logged, and the agent still gets the success reply for the change that was stored. The warning
// text ends in ": " so that the error can follow it directly.
void refresh_mirror(const mcp_server::McpState& state, const Json& task, const char* warning) {
  auto written = ingestion::create_task_vault_file(tool_vault_path(state), task);
  if (!written) {
    common::log_info("{}{}", warning, written.error());
  }
}

constexpr const char* kWriteWarning = "Warning: failed to write task vault file: ";
constexpr const char* kRefreshWarning = "Warning: failed to refresh task vault file: ";

// Strict on purpose of the callers: a missing key or a non-boolean value matches neither true nor
// false. An absent "claimed" is thus not a claim, and an absent "status_updated" is not a
// conflict.
bool is_literal(const Json& result, const char* key, bool expected) {
  const Json* value = arg(result, key);
  return value && value->is_boolean() && value->get<bool>() == expected;
}

Json tool_create_task(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                      Json id) {
  // Checked before read_task_fields, which turns a missing title into an empty string instead of
  // refusing it.
  auto title = required_text_arg(args, "title");
  if (!title) return missing(id, "Missing 'title' parameter");
  // A null stored task has no members, so every optional field the agent leaves out stays empty.
  auto fields = read_task_fields(args, Json());
  if (!fields) return missing(id, fields.error().c_str());
  const TaskFields& f = *fields;
  auto created = db::create_task(tool_db_path(state), f.title, f.description, f.due_date, f.priority, f.category,
                                 text_list_arg(args, "related_entities"), text_list_arg(args, "expected_outcomes"),
                                 f.start_at, f.end_at, f.all_day, f.location, f.recurrence_rule);
  std::string response;
  if (created) {
    response = fmt::format("Success: created task '{}'", string_or(*created, "id", "unknown"));
    refresh_mirror(state, *created, kWriteWarning);
  } else {
    response = error_response(created.error());
  }
  const std::string message = fmt::format("Agent created task '{}'", *title);
  // Logged before the error return, so a failed creation is recorded as well as a successful one;
  // the UI event further down is sent for a success only.
  emit_mcp_log(state, agent, ip, "create_task", fmt::format("title='{}'", *title), message, response);
  if (!created) return mcp_server::mcp_text_error(id, "Failed to create task: " + mcp_tools::agent_text(created.error()));
  emit_vault_changed(state, {"tasks", "entities", "graph"}, "create_task", message);
  return mcp_server::mcp_json_success(id, *created);
}

// The storage replaces every editable field, so the fields the agent left out
// are passed on as they are stored: an update of the title alone must not
// wipe the description or the priority.
Json tool_update_task(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                      Json id) {
  // The title is needed even when another field is the one to change, because the storage call
  // writes it every time.
  auto task_id = required_text_arg(args, "task_id");
  auto title = required_text_arg(args, "title");
  if (!task_id || !title) return missing(id, "Missing required parameters: task_id, title");
  const std::string db_path = tool_db_path(state);
  auto stored = db::get_task(db_path, *task_id);
  // Starts as a placeholder: a null success when the task was read, or the read error when it was
  // not. The block below overwrites the placeholder with the real outcome, so a failed read and a
  // failed write share the same logging and error reply.
  DbResult<Json> updated = stored ? DbResult<Json>(Json()) : DbResult<Json>(common::Err(stored.error()));
  if (stored) {
    // With a stored description "old" and only task_id and title sent, f.description is "old";
    // with "description": null it is empty and the storage clears it.
    auto fields = read_task_fields(args, *stored);
    if (!fields) return missing(id, fields.error().c_str());
    const TaskFields& f = *fields;
    updated = db::update_task(db_path, *task_id, f.title, f.description, f.due_date, f.priority, f.category,
                              f.start_at, f.end_at, f.all_day, f.location, f.recurrence_rule);
  }
  std::string response;
  if (updated) {
    response = fmt::format("Success: updated task '{}'", *task_id);
    // The mirror is written from the row the update returned, not from the arguments, so it also
    // shows the fields that were kept.
    refresh_mirror(state, *updated, kRefreshWarning);
  } else {
    response = error_response(updated.error());
  }
  emit_mcp_log(state, agent, ip, "update_task", fmt::format("task_id='{}', title='{}'", *task_id, *title),
               fmt::format("Agent updated task '{}'", *task_id), response);
  if (!updated) return mcp_server::mcp_text_error(id, "Failed to update task: " + mcp_tools::agent_text(updated.error()));
  emit_vault_changed(state, {"tasks"}, "update_task", fmt::format("Agent updated task '{}'", *title));
  return mcp_server::mcp_json_success(id, *updated);
}

Json tool_update_task_status(const mcp_server::McpState& state, const std::string& agent, const std::string& ip,
                             Json args, Json id) {
  auto task_id = required_text_arg(args, "task_id");
  auto status = required_text_arg(args, "status");
  if (!task_id || !status) return missing(id, "Missing required parameters: task_id, status");
  // Must stay ahead of the storage call: an unreadable guard would reach it as no guard, and the
  // status would change unconditionally.
  if (auto refusal = malformed_version(args)) return missing(id, refusal->c_str());
  auto changed = db::update_task_status(tool_db_path(state), *task_id, *status, agent, version_arg(args, "expected_version"));
  std::string response;
  bool conflict = false;
  if (changed) {
    // A lost version race arrives as a successful result with "status_updated": false, not as an
    // error. The agent gets that object back as normal JSON and has to look at the flag.
    conflict = is_literal(*changed, "status_updated", false);
    if (conflict) {
      response = fmt::format("Conflict: task '{}' was already changed by another agent", *task_id);
    } else {
      response = fmt::format("Success: updated task '{}' to {}", *task_id, *status);
      // The changed task may sit under "task" in the result; when that key is absent the result
      // itself is taken as the task.
      const Json* task = arg(*changed, "task");
      refresh_mirror(state, task ? *task : *changed, kRefreshWarning);
    }
  } else {
    response = error_response(changed.error());
  }
  emit_mcp_log(state, agent, ip, "update_task_status", fmt::format("task_id='{}', status='{}'", *task_id, *status),
               fmt::format("Agent updated task '{}' status to {}", *task_id, *status), response);
  if (!changed) return mcp_server::mcp_text_error(id, "Failed to update task status: " + mcp_tools::agent_text(changed.error()));
  // After a conflict this call has changed nothing, so the UI is not told to refresh.
  if (!conflict)
    emit_vault_changed(state, {"tasks"}, "update_task_status", fmt::format("Agent updated task status to {}", *status));
  return mcp_server::mcp_json_success(id, *changed);
}

Json tool_claim_task(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                     Json id) {
  auto task_id = required_text_arg(args, "task_id");
  if (!task_id) return missing(id, "Missing 'task_id' parameter");
  if (auto refusal = malformed_version(args)) return missing(id, refusal->c_str());
  // The claim is made in the name of the calling agent as the server passed it in; no argument can
  // name another holder.
  auto result = db::claim_task(tool_db_path(state), *task_id, agent, version_arg(args, "expected_version"));
  // The test of result comes first, so an error is never dereferenced. From here there are three
  // outcomes: a storage error, a claim won, and a claim denied.
  const bool claimed = result && is_literal(*result, "claimed", true);
  // The error case has to be asked first: claimed is also false after an error, which would
  // otherwise be reported as a denial.
  const std::string response =
      !result ? error_response(result.error())
      : claimed ? fmt::format("Success: '{}' claimed task '{}'", agent, *task_id)
                : fmt::format("Denied: '{}' could not claim task '{}'", agent, *task_id);
  emit_mcp_log(state, agent, ip, "claim_task", fmt::format("task_id='{}'", *task_id),
               fmt::format("Agent '{}' attempted to claim task '{}'", agent, *task_id), response);
  if (!result) return mcp_server::mcp_text_error(id, "Failed to claim task: " + mcp_tools::agent_text(result.error()));
  // Only a won claim refreshes the UI and is broadcast to clients. A denial still ends in the
  // success reply below, so the agent learns of it from the "claimed" field.
  if (claimed) {
    emit_vault_changed(state, {"tasks"}, "claim_task", fmt::format("'{}' claimed a task", agent));
    mcp_server::broadcast_notification("notifications/task_claimed", Json{{"task_id", *task_id}, {"agent_id", agent}});
  }
  return mcp_server::mcp_json_success(id, *result);
}

Json tool_release_task(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                       Json id) {
  auto task_id = required_text_arg(args, "task_id");
  if (!task_id) return missing(id, "Missing 'task_id' parameter");
  // Unlike a claim, a release takes no version guard; the agent's identity is what the storage is
  // given to decide by.
  auto result = db::release_task(tool_db_path(state), *task_id, agent);
  // A false "released" is a no-op and not a failure: it is logged as such, sends no event or
  // notification, and returns the result object to the agent.
  const bool released = result && is_literal(*result, "released", true);
  const std::string response =
      !result ? error_response(result.error())
      : released ? fmt::format("Success: '{}' released task '{}'", agent, *task_id)
                 : fmt::format("No-op: '{}' does not hold the claim on task '{}'", agent, *task_id);
  emit_mcp_log(state, agent, ip, "release_task", fmt::format("task_id='{}'", *task_id),
               fmt::format("Agent '{}' attempted to release task '{}'", agent, *task_id), response);
  if (!result) return mcp_server::mcp_text_error(id, "Failed to release task: " + mcp_tools::agent_text(result.error()));
  if (released) {
    emit_vault_changed(state, {"tasks"}, "release_task", fmt::format("'{}' released a task", agent));
    mcp_server::broadcast_notification("notifications/task_released", Json{{"task_id", *task_id}, {"agent_id", agent}});
  }
  return mcp_server::mcp_json_success(id, *result);
}

Json tool_delete_task(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                      Json id) {
  auto task_id = required_text_arg(args, "task_id");
  if (!task_id) return missing(id, "Missing 'task_id' parameter");
  // Anything but JSON true counts as false, so a call without dry_run really deletes.
  const bool dry_run = flag_arg(args, "dry_run");
  const std::string db_path = tool_db_path(state);
  // Preview and deletion go through the same call and return the same kind of report, so the
  // counts below are read in one way for both.
  auto report = db::delete_task_impl(db_path, *task_id, dry_run);
  std::string response;
  if (report) {
    // Both readers fall back to 0 when the field is missing or of another type, so an incomplete
    // report still gives a log line.
    const std::int64_t outcomes = int64_or_zero(arg(*report, "outcome_count"));
    const std::size_t instances = array_field_size(*report, "future_instances");
    response = dry_run ? fmt::format("Dry run: task '{}' would delete {} outcomes, {} instances", *task_id, outcomes, instances)
                       : fmt::format("Success: deleted task '{}' ({} outcomes, {} instances)", *task_id, outcomes, instances);
    // Files go only after the database deletion has succeeded, so a failed deletion leaves the
    // mirror in place. A dry run must not get here, as its task still exists.
    if (!dry_run) ingestion::remove_task_mirror_files(db_path, tool_vault_path(state), *task_id, *report);
  } else {
    response = error_response(report.error());
  }
  emit_mcp_log(state, agent, ip, "delete_task", fmt::format("task_id='{}', dry_run={}", *task_id, dry_run),
               (dry_run ? "Agent previewed deleting task '" : "Agent deleted task '") + *task_id + "'", response);
  if (!report) return mcp_server::mcp_text_error(id, "Failed to delete task: " + mcp_tools::agent_text(report.error()));
  // A preview changes nothing, so no refresh is sent for it.
  if (!dry_run) emit_vault_changed(state, {"tasks"}, "delete_task", fmt::format("Agent deleted task '{}'", *task_id));
  return mcp_server::mcp_json_success(id, *report);
}

// "Found N task(s)..." / "No tasks found..." from a page result.
std::string page_response(const Json& page, const std::string& matching) {
  // "returned" counts the rows of this page and "total" is the figure the storage gives. With 20
  // rows and a total of 45 the text is "Success: Found 20 task(s) in this page (45 total)". An
  // empty page with a total of 45, as after a large offset, reads "No tasks found (45 total)". The
  // matching text brings its own leading space, so an empty one leaves no gap.
  const std::size_t returned = array_field_size(page, "tasks");
  const std::int64_t total = int64_or_zero(arg(page, "total"));
  if (returned > 0) return fmt::format("Success: Found {} task(s){} in this page ({} total)", returned, matching, total);
  return fmt::format("Success: No tasks found{} ({} total)", matching, total);
}

Json tool_list_tasks(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                     Json id) {
  // The door hands on a declared status in its own spelling; "all" is none.
  std::optional<std::string> status = text_arg(args, "status");
  // An empty optional compares unequal to "all", so an absent status needs no test of its own.
  if (status == "all") status.reset();
  // The limit is at least 1 and the offset starts at 0 when absent. The log line shows these
  // effective values, not the raw arguments.
  const std::uint64_t limit = page_size_arg(args, "limit");
  const std::uint64_t offset = count_arg(args, "offset").value_or(0);
  auto page = db::list_tasks_page(tool_db_path(state), status, limit, offset);
  const std::string response = page ? page_response(*page, "") : error_response(page.error());
  // The filter is shown quoted so a status named "any" still reads apart
  // from no filter at all.
  const std::string shown = status ? "only(" + common::debug_quoted(*status) + ")" : "any";
  emit_mcp_log(state, agent, ip, "list_tasks", fmt::format("status={}, limit={}, offset={}", shown, limit, offset),
               "Agent listed tasks", response);
  if (!page) return mcp_server::mcp_text_error(id, "Failed to list tasks: " + mcp_tools::agent_text(page.error()));
  return mcp_server::mcp_json_success(id, *page);
}

Json tool_search_tasks(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                       Json id) {
  auto query = required_text_arg(args, "query");
  if (!query) return missing(id, "Missing 'query' parameter");
  const std::uint64_t limit = page_size_arg(args, "limit");
  const std::uint64_t offset = count_arg(args, "offset").value_or(0);
  auto page = db::search_tasks_page(tool_db_path(state), *query, limit, offset);
  // The query becomes part of the sentence only for a page that was read; page_response would have
  // nothing to count after an error.
  const std::string response =
      page ? page_response(*page, fmt::format(" matching '{}'", *query)) : error_response(page.error());
  emit_mcp_log(state, agent, ip, "search_tasks", fmt::format("query='{}', limit={}, offset={}", *query, limit, offset),
               fmt::format("Agent searched tasks for '{}'", *query), response);
  if (!page) return mcp_server::mcp_text_error(id, "Failed to search tasks: " + mcp_tools::agent_text(page.error()));
  // The query is added to the reply so the agent can tell which search a page belongs to. The
  // object test is needed because indexing an array or a string by key throws in the JSON library.
  if (page->is_object()) (*page)["query"] = *query;
  return mcp_server::mcp_json_success(id, *page);
}

Json tool_get_task_context(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                           Json id) {
  auto task_id = required_text_arg(args, "task_id");
  if (!task_id) return missing(id, "Missing 'task_id' parameter");
  // A pure read: it is logged like the other calls, but no mirror file is written and no UI event
  // is sent.
  auto context = db::get_task_context(tool_db_path(state), *task_id);
  const std::string response =
      context ? fmt::format("Success: retrieved context for task '{}'", *task_id) : error_response(context.error());
  emit_mcp_log(state, agent, ip, "get_task_context", fmt::format("task_id='{}'", *task_id),
               fmt::format("Agent retrieved task context for '{}'", *task_id), response);
  if (!context) return mcp_server::mcp_text_error(id, "Failed to get task context: " + mcp_tools::agent_text(context.error()));
  return mcp_server::mcp_json_success(id, *context);
}

}  // namespace

// Each key is the tool name under which a call is looked up, and the handler logs the same name,
// so a rename has to change both. Assigning to a key that is already present replaces its handler.
void add_task_tools(Handlers& handlers) {
  handlers["create_task"] = tool_create_task;
  handlers["update_task"] = tool_update_task;
  handlers["update_task_status"] = tool_update_task_status;
  handlers["claim_task"] = tool_claim_task;
  handlers["release_task"] = tool_release_task;
  handlers["delete_task"] = tool_delete_task;
  handlers["list_tasks"] = tool_list_tasks;
  handlers["search_tasks"] = tool_search_tasks;
  handlers["get_task_context"] = tool_get_task_context;
}

}  // namespace mcp_tools
