/*
 * Carries out the desktop's task and timeline commands. Creating and updating a task run in a
 * fixed order: check the form, change the database, then bring the Markdown mirror in step from
 * what was stored. A status change skips the form check, and a deletion removes the mirror files
 * using the report the database returned. Reads and daily log entries involve the database only.
 * The overloads taking Args and CallEnv fetch paths and arguments, then call the ones that do the
 * work.
 */
#include "desktop/commands/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/tasks/outcomes.hpp"
#include "db/tasks/task_claims.hpp"
#include "db/tasks/task_delete.hpp"
#include "db/tasks/task_listing.hpp"
#include "db/tasks/task_writes.hpp"
#include "db/timeline.hpp"
#include "desktop/tool_caps.hpp"
#include "ingestion/writers/task_mirror_files.hpp"

namespace desktop::commands {

using common::Json;

namespace {

// The verb in what completes the sentence: "refresh" gives "failed to refresh task vault file".
void warn(const char* what, const std::string& error) {
  common::log_error("Warning: failed to {} task vault file: {}", what, error);
}

// Only a stored task gets a mirror, and a mirror that cannot be written
// never turns the stored change into a failure.
Reply with_mirror(db::DbResult<Json> stored, const std::string& vault_path, const char* what) {
  // A refused change returns before any file is touched, so the mirror keeps matching the
  // unchanged row.
  if (!stored) return common::Err(stored.error().display());
  // The mirror is written from the stored record, not from the form, so it shows what the database
  // accepted. This must come before the move below, which empties stored.
  if (auto written = ingestion::create_task_vault_file(vault_path, *stored); !written) warn(what, written.error());
  return std::move(*stored);
}

// The window's form is held to what create_task takes from an agent, and a
// repeating task must have a day to repeat from: without one, every rescan
// fails to extend it and nobody is told.
common::Result<void, std::string> check_task_form(const TaskFieldsInput& input) {
  // Borrows everything: the views and the pointer must stay valid while the loop runs. property
  // and label are handed separately to the cap check.
  struct Capped {
    std::string_view property;
    std::string_view label;
    const std::optional<std::string>* text;
  };
  // Capped points at an optional, so the title needs a named local of that type. It has to outlive
  // the loop.
  const std::optional<std::string> title = input.title;
  for (const Capped& field : {Capped{"title", "title", &title}, Capped{"description", "description", &input.description},
                              Capped{"category", "category", &input.category},
                              Capped{"location", "location", &input.location}}) {
    // A field that was not given has no length to check; one given as an empty string is still
    // checked.
    if (!*field.text) continue;
    // Updates are also checked under the name "create_task", so both forms meet the same limits.
    // The first field that does not fit ends the check, in the order title, description, category,
    // location.
    if (auto fits = check_tool_text_cap("create_task", field.property, field.label, **field.text); !fits) return fits;
  }
  // Text made only of whitespace counts as not given, so a due date of "  " cannot carry a
  // repeating task.
  const auto given = [](const std::optional<std::string>& text) { return text && !common::trim(*text).empty(); };
  // Either day is enough: a rule with only start_at passes, while a rule with only end_at is
  // refused. A blank rule means the task does not repeat and needs no date.
  if (given(input.recurrence_rule) && !given(input.due_date) && !given(input.start_at))
    return common::Err(std::string("A repeating task needs a due date (or a start time) to repeat from."));
  return {};
}

}  // namespace

Reply create_task(const std::string& db_path, const std::string& vault_path, const TaskFieldsInput& input) {
  if (auto fits = check_task_form(input); !fits) return common::Err(std::move(fits).error());
  // The two nullopt arguments fill positions that the window's form does not supply.
  // db::update_task has no such gap after the category, so the two argument lists cannot be copied
  // from one to the other.
  return with_mirror(db::create_task(db_path, input.title, input.description, input.due_date, input.priority,
                                     input.category, std::nullopt, std::nullopt, input.start_at, input.end_at,
                                     input.all_day, input.location, input.recurrence_rule),
                     vault_path, "write");
}

Reply update_task(const std::string& db_path, const std::string& vault_path, const std::string& task_id,
                       const TaskFieldsInput& input) {
  // The check sees only this form, not the stored task. Since the form replaces all fields, a
  // repeating task must send its date again even when only the title changes.
  if (auto fits = check_task_form(input); !fits) return common::Err(std::move(fits).error());
  return with_mirror(db::update_task(db_path, task_id, input.title, input.description, input.due_date, input.priority,
                                     input.category, input.start_at, input.end_at, input.all_day, input.location,
                                     input.recurrence_rule),
                     vault_path, "refresh");
}

Reply update_task_status(const std::string& db_path, const std::string& vault_path, const std::string& task_id,
                              const std::string& status) {
  // The status is passed on as received, so any refusal comes from the store. The change is
  // recorded under the actor "human".
  return with_mirror(db::update_task_status(db_path, task_id, status, std::string(kStatusActor), std::nullopt),
                     vault_path, "refresh");
}

Reply delete_task(const std::string& db_path, const std::string& vault_path, const std::string& task_id) {
  // The deletion has to come first, because its report is an input to the mirror removal. If it
  // fails, the files stay.
  auto report = db::delete_task_impl(db_path, task_id, false);
  if (!report) return common::Err(report.error().display());
  ingestion::remove_task_mirror_files(db_path, vault_path, task_id, *report);
  return Json(nullptr);
}

Reply get_tasks(const std::string& db_path, const std::optional<std::string>& status,
                     std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  // A limit of 0 becomes 1, 500 becomes 100 and a missing one is 100. The default is also the
  // upper bound, so raising kTaskPageDefault raises both.
  const std::uint64_t bounded = std::clamp<std::uint64_t>(limit.value_or(kTaskPageDefault), 1, kTaskPageDefault);
  // The offset has no upper bound here, unlike the limit.
  return db_reply(db::list_tasks_page(db_path, status, bounded, offset.value_or(0)));
}

Reply get_task_context(const std::string& db_path, const std::string& task_id) {
  return db_reply(db::get_task_context(db_path, task_id));
}

Reply append_daily_log(const std::string& db_path, const std::string& text) {
  auto event = db::insert_timeline_event(db_path, "Daily_Log", text, std::nullopt);
  // Unlike the task commands, the timeline ones log the error as well and put their own prefix
  // before it.
  if (!event) {
    const std::string error = event.error().display();
    common::log_error("Append log error: {}", error);
    return common::Err("Append failed: " + error);
  }
  common::log_info("Daily log appended with ID {}", event->event_id);
  // The reply is a sentence, not a record: the text "Lunch" gives "Daily log appended: 5
  // characters" followed by the ID.
  return Json(fmt::format("Daily log appended: {} characters (ID: {})", common::char_count(text), event->event_id));
}

Reply get_timeline_events(const std::string& db_path) {
  // Always the first 50 events from offset 0; this command offers no way to ask for older ones.
  auto page = db::get_recent_timeline_events_page(db_path, kTimelinePage, 0);
  if (!page) {
    const std::string error = page.error().display();
    common::log_error("Timeline fetch error: {}", error);
    return common::Err("Timeline fetch failed: " + error);
  }
  common::log_info("Retrieved {} timeline events", page->events.size());
  return Json(std::move(page->events));
}

namespace {

// The database and the vault folder the task mirrors go to.
common::Result<std::pair<std::string, std::string>, std::string> vault_paths(const CallEnv& env) {
  // Both paths are taken in one visit to the context, so they belong together; two visits could
  // fall on either side of a change of database. They are copies and remain usable after the
  // visit.
  return with_context(env, [](common::AppContext& ctx) { return std::pair{ctx.db_path, ctx.watch_path}; });
}

}  // namespace

Reply create_task(const Args& args, const CallEnv& env) {
  auto paths = vault_paths(env);
  if (!paths) return common::Err(std::move(paths).error());
  // These names refer into paths, which must therefore live until the call below returns. The
  // other task frames rely on the same thing.
  const auto& [db_path, vault_path] = *paths;
  return create_task(db_path, vault_path, args.task_form("input"));
}

Reply update_task(const Args& args, const CallEnv& env) {
  auto paths = vault_paths(env);
  if (!paths) return common::Err(std::move(paths).error());
  const auto& [db_path, vault_path] = *paths;
  return update_task(db_path, vault_path, args.text("taskId"), args.task_form("input"));
}

Reply update_task_status(const Args& args, const CallEnv& env) {
  auto paths = vault_paths(env);
  if (!paths) return common::Err(std::move(paths).error());
  const auto& [db_path, vault_path] = *paths;
  return update_task_status(db_path, vault_path, args.text("taskId"), args.text("status"));
}

Reply delete_task(const Args& args, const CallEnv& env) {
  auto paths = vault_paths(env);
  if (!paths) return common::Err(std::move(paths).error());
  const auto& [db_path, vault_path] = *paths;
  return delete_task(db_path, vault_path, args.text("taskId"));
}

Reply get_tasks(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  // Arguments that were not sent stay empty optionals here; the defaults are applied in the
  // overload above, so direct callers get them too.
  return get_tasks(*db_path, args.opt_text("status"), args.opt_count("offset"), args.opt_count("limit"));
}

Reply get_task_context(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return get_task_context(*db_path, args.text("taskId"));
}

Reply append_daily_log(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return append_daily_log(*db_path, args.text("text"));
}

Reply get_timeline_events(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return get_timeline_events(*db_path);
}


}  // namespace desktop::commands
