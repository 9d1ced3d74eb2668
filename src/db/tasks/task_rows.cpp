#include "db/tasks/task_rows.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/tasks/query_steps.hpp"

namespace db {
namespace {

using common::Json;

enum class Kind { Text, OptText, List, Bool, OptInt, Int };

struct Column {
  const char* key;
  Kind kind;
};

constexpr Column kFull[] = {
    {"id", Kind::Text},           {"title", Kind::Text},
    {"description", Kind::OptText}, {"status", Kind::Text},
    {"due_date", Kind::OptText},   {"priority", Kind::OptText},
    {"category", Kind::OptText},   {"related_entities", Kind::List},
    {"expected_outcomes", Kind::List}, {"linked_outcome_ids", Kind::List},
    {"created_at", Kind::Text},    {"updated_at", Kind::Text},
    {"start_at", Kind::OptText},   {"end_at", Kind::OptText},
    {"all_day", Kind::Bool},       {"location", Kind::OptText},
    {"recurrence_rule", Kind::OptText}, {"recurrence_parent_id", Kind::OptText},
    {"reminder_offset_minutes", Kind::OptInt}, {"origin", Kind::Text},
    {"version", Kind::Int},        {"claimed_by", Kind::OptText},
    {"claimed_at", Kind::OptText},
};

constexpr Column kList[] = {
    {"id", Kind::Text},           {"title", Kind::Text},
    {"description", Kind::OptText}, {"status", Kind::Text},
    {"due_date", Kind::OptText},   {"priority", Kind::OptText},
    {"category", Kind::OptText},   {"created_at", Kind::Text},
    {"updated_at", Kind::Text},    {"start_at", Kind::OptText},
    {"end_at", Kind::OptText},     {"all_day", Kind::Bool},
    {"location", Kind::OptText},   {"recurrence_rule", Kind::OptText},
    {"recurrence_parent_id", Kind::OptText}, {"reminder_offset_minutes", Kind::OptInt},
    {"origin", Kind::Text},
};

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <std::size_t N>
SqlResult<Json> map_row(const Statement& row, const Column (&columns)[N]) {
  Json out = Json::object();
  for (std::size_t idx = 0; idx < N; ++idx) {
    const int col = static_cast<int>(idx);
    const Column& c = columns[idx];
    switch (c.kind) {
      case Kind::Text: {
        TRY_ASSIGN(std::string v, row.text(col));
        out[c.key] = std::move(v);
        break;
      }
      case Kind::OptText: {
        TRY_ASSIGN(auto v, row.text_opt(col));
        out[c.key] = optional_json(v);
        break;
      }
      case Kind::List: {
        TRY_ASSIGN(auto v, row.text_opt(col));
        out[c.key] = v ? Json(decode_string_list(*v)) : Json::array();
        break;
      }
      case Kind::Bool: {
        TRY_ASSIGN(std::int64_t v, row.int64(col));
        out[c.key] = v != 0;
        break;
      }
      case Kind::OptInt: {
        TRY_ASSIGN(auto v, row.int64_opt(col));
        out[c.key] = v ? Json(*v) : Json(nullptr);
        break;
      }
      case Kind::Int: {
        TRY_ASSIGN(std::int64_t v, row.int64(col));
        out[c.key] = v;
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> decode_string_list(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

SqlResult<common::Json> task_row_from_sql(const Statement& row) { return map_row(row, kFull); }
SqlResult<common::Json> task_list_row_from_sql(const Statement& row) { return map_row(row, kList); }

bool task_title_is_placeholder(std::string_view title) {
  const std::string_view trimmed = common::trim(title);
  if (trimmed.empty()) return true;
  return trimmed.size() == 10 && common::ascii_lower(trimmed) == "(untitled)";
}

DbError placeholder_title_error() {
  return DbError::query("A task needs a real title (not blank, and not \"(untitled)\")");
}

DbResult<common::Json> get_task_on(Connection& conn, const std::string& task_id) {
  TRY_ASSIGN(Statement stmt,
             tasks_detail::prepare(conn, std::string("SELECT ") + kTaskFullColumns + " FROM tasks WHERE id = ?"));
  TRY_SQL(stmt.bind(1, task_id));
  TRY_SQL_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return common::Err(DbError::query(fmt::format("Task {} not found", task_id)));
  return tasks_detail::as_query(task_row_from_sql(stmt));
}

DbResult<common::Json> get_task(const std::string& db_path, const std::string& task_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return get_task_on(conn, task_id);
}

}  // namespace db
