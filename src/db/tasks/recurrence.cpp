/* Instance generation for one template, in this order:
 *   1 read the template (no rule, or a parent: nothing to do)
 *   2 anchor = start_at, else due_date, parsed as UTC when it has no zone
 *   3 expand "DTSTART:<anchor>\nRRULE:<rule as stored>" over [now, now+90d],
 *     at most 500 occurrences (bounded whatever the rule, rrule_expander)
 *   4 per occurrence: skip the template's own occurrence, a date that already
 *     has an instance, and an id that has a tombstone (the user deleted that
 *     instance); INSERT OR IGNORE the rest, each insert on its own
 * Duplicates are impossible even with two generators at once: the id depends
 * only on template and date and is the primary key.
 */
#include "db/tasks/recurrence.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "common/uuid.hpp"
#include "db/crypto.hpp"
#include "db/search_request.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/rrule_expander.hpp"
#include "db/tasks/task_versions.hpp"

namespace db {
namespace {

using common::Json;
using common::TimePoint;
namespace td = tasks_detail;

struct Template {
  std::string title;
  std::optional<std::string> description, priority, category, due_date, start_at, end_at;
  std::int64_t all_day = 0;
  std::optional<std::string> location, rule, parent;
};

// "%Y-%m-%d" or "%Y-%m-%d %H:%M:%S" of a UTC time, or "%Y%m%dT%H%M%SZ".
enum class Form { Date, DateTime, Ical };

std::string format_utc(TimePoint t, Form form) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day_point = floor<days>(secs);
  const year_month_day ymd{day_point};
  const hh_mm_ss hms{secs - day_point};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  const auto hh = hms.hours().count(), mm = hms.minutes().count();
  const auto ss = hms.seconds().count();
  switch (form) {
    case Form::Date: return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    case Form::DateTime: return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, hh, mm, ss);
    case Form::Ical: break;
  }
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, m, d, hh, mm, ss);
}

std::int64_t seconds_of(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// `t` moved by `seconds`, or none when the result lies outside the clock's
// span (an end time that cannot be written gets no end_at).
std::optional<TimePoint> shifted(TimePoint t, std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  const std::int64_t base = seconds_of(t);
  if (seconds > kMaxSeconds - base || seconds < -kMaxSeconds - base) return std::nullopt;
  return TimePoint(std::chrono::seconds(base + seconds));
}

DbResult<Template> read_template(Connection& conn, const std::string& template_id) {
  auto read = [&]() -> SqlResult<std::optional<Template>> {
    TRY_ASSIGN(Statement stmt, conn.prepare("SELECT title, description, priority, category, due_date, start_at, "
                                            "end_at, COALESCE(all_day, 0), location, recurrence_rule, "
                                            "recurrence_parent_id FROM tasks WHERE id = ?"));
    TRY(stmt.bind(1, template_id));
    TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::optional<Template>{};
    Template t;
    TRY_ASSIGN(t.title, stmt.text(0));
    TRY_ASSIGN(t.description, stmt.text_opt(1));
    TRY_ASSIGN(t.priority, stmt.text_opt(2));
    TRY_ASSIGN(t.category, stmt.text_opt(3));
    TRY_ASSIGN(t.due_date, stmt.text_opt(4));
    TRY_ASSIGN(t.start_at, stmt.text_opt(5));
    TRY_ASSIGN(t.end_at, stmt.text_opt(6));
    TRY_ASSIGN(t.all_day, stmt.int64(7));
    TRY_ASSIGN(t.location, stmt.text_opt(8));
    TRY_ASSIGN(t.rule, stmt.text_opt(9));
    TRY_ASSIGN(t.parent, stmt.text_opt(10));
    return std::optional<Template>(std::move(t));
  };
  auto row = read();
  if (!row) return common::Err(DbError::query(fmt::format("template task {} not found: {}", template_id,
                                                          row.error().display())));
  if (!*row)
    return common::Err(DbError::query(fmt::format("template task {} not found: Query returned no rows", template_id)));
  return std::move(**row);
}

bool exists(Connection& conn, const char* sql, const std::string& a, const std::optional<std::string>& b = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return false;
  if (!stmt->bind(1, a)) return false;
  if (b && !stmt->bind(2, *b)) return false;
  auto row = stmt->step();
  return row && *row && stmt->int64(0).value_or(0) > 0;
}

}  // namespace

std::string recurrence_instance_id(const std::string& template_id, const std::string& date) {
  return "task-" + common::uuid_v5(kRecurrenceNamespace, template_id + "|" + date);
}

DbResult<std::vector<Json>> generate_recurrence_instances_at(const std::string& db_path,
                                                             const std::string& template_id, TimePoint now) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Template t, read_template(conn, template_id));
  std::vector<Json> created;
  if (!t.rule || t.parent) return created;

  const std::optional<std::string>& anchor_text = t.start_at ? t.start_at : t.due_date;
  if (!anchor_text)
    return common::Err(DbError::query(
        fmt::format("recurrence template {} has no start_at or due_date to anchor on", template_id)));
  const auto anchor = parse_filter_date(*anchor_text);
  if (!anchor)
    return common::Err(
        DbError::query(fmt::format("template {} has an unparseable anchor date: {}", template_id, *anchor_text)));

  const TimePoint window_end = now + std::chrono::hours(24 * kRecurrenceWindowDays);
  const std::string text = "DTSTART:" + format_utc(*anchor, Form::Ical) + "\nRRULE:" + *t.rule;
  auto occurrences = expand_rrule(text, now, window_end, kMaxRecurrenceOccurrences);
  if (!occurrences)
    return common::Err(
        DbError::query(fmt::format("invalid recurrence_rule for task {}: {}", template_id, occurrences.error())));

  // In whole seconds: the difference of two far-apart times does not fit the
  // clock's nanoseconds.
  std::optional<std::int64_t> duration_seconds;
  if (t.start_at && t.end_at) {
    if (auto end = parse_filter_date(*t.end_at))  // the anchor is start_at here
      duration_seconds = seconds_of(*end) - seconds_of(*anchor);
  }

  for (const TimePoint occurrence : *occurrences) {
    if (occurrence == *anchor) continue;  // the template itself stands for it
    const std::string date = format_utc(occurrence, Form::Date);
    if (exists(conn,
               "SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id = ? AND date(COALESCE(start_at, due_date)) = "
               "date(?)",
               template_id, date))
      continue;
    const std::string id = recurrence_instance_id(template_id, date);
    // An instance the user deleted stays deleted.
    if (exists(conn, "SELECT COUNT(*) FROM task_tombstones WHERE task_id = ?", id)) continue;

    std::optional<std::string> start_at, end_at, due_date;
    if (t.start_at) {
      start_at = format_utc(occurrence, Form::DateTime);
      if (duration_seconds) {
        if (auto end = shifted(occurrence, *duration_seconds)) end_at = format_utc(*end, Form::DateTime);
      }
    } else {
      due_date = date;
    }
    TRY_ASSIGN(int changed,
               td::execute(conn,
                           "INSERT OR IGNORE INTO tasks (id, title, description, status, due_date, priority, category, "
                           "linked_outcome_ids, start_at, end_at, all_day, location, recurrence_parent_id, origin) "
                           "VALUES (?, ?, ?, 'Active', ?, ?, ?, '[]', ?, ?, ?, ?, ?, 'local')",
                           id, t.title, t.description, due_date, t.priority, t.category, start_at, end_at, t.all_day,
                           t.location, template_id));
    if (changed == 1) {
      TRY(record_held_task_version(conn, id));
      Json entry = Json::object();
      entry["id"] = id;
      entry["occurrence_date"] = date;
      created.push_back(std::move(entry));
    }
  }
  return created;
}

DbResult<std::vector<Json>> generate_recurrence_instances(const std::string& db_path,
                                                          const std::string& template_id) {
  return generate_recurrence_instances_at(db_path, template_id, common::now());
}

DbResult<std::vector<std::string>> list_recurrence_templates(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt, td::prepare(conn,
                                         "SELECT id FROM tasks WHERE recurrence_rule IS NOT NULL AND "
                                         "recurrence_parent_id IS NULL"));
  std::vector<std::string> ids;
  for (;;) {
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    if (auto id = stmt.text(0)) ids.push_back(std::move(id).value());
  }
  return ids;
}

bool claim_recurrence_maintenance_slot(const std::string& db_path) {
  static std::mutex mutex;
  static std::set<std::string> running;
  std::lock_guard<std::mutex> lock(mutex);
  return running.insert(db_path).second;
}

}  // namespace db
