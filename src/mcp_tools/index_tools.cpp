/*
 * Answers four structure queries by turning a storage result into a readable text and sending it
 * along with the JSON it came from. A handler opens the path from tool_db_path, makes its storage
 * call, builds the text, writes a log entry and then replies. The JSON is moved into the reply as
 * the last step, so whatever the text or the log needs must be read earlier. Failed storage calls
 * are logged too and answered as tool errors. The small helpers at the top tolerate missing
 * members, so an incomplete report still gives a full text with zeros or placeholders.
 */
#include "mcp_tools/index_tools.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "common/text.hpp"
#include "db/duplicates.hpp"
#include "db/settings.hpp"
#include "db/structured_tables_query.hpp"
#include "ingestion/index_status.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_support.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using mcp_tools::arg;


// An absent or non-boolean member counts as false, so the "sample truncated" parts of the status
// text print false for it.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The string elements of an array member joined by ", ".
std::string joined_strings(const Json& object, const char* key) {
  // Elements that are not strings are skipped, so ["a", 3, "b"] gives "a, b". A missing member or
  // one that is not an array gives an empty string, which callers can swap for a placeholder.
  std::string out;
  if (const Json* list = arg(object, key); list && list->is_array())
    for (const auto& element : *list)
      if (element.is_string()) {
        if (!out.empty()) out += ", ";
        out += element.get<std::string>();
      }
  return out;
}

// The door has checked each form and spelling (mcp_server/tool_arguments);
// what is left is presence, which a schema's `required` does not enforce
// there. A filter that cannot be applied is refused rather than matching
// nothing, a sort without a column rather than leaving the rows unsorted.
common::Result<std::vector<db::TableFilter>, mcp_tools::ArgError> table_filters(const Json& args) {
  std::vector<db::TableFilter> filters;
  const Json* list = arg(args, "filters");
  // Having no filter list is a success with an empty vector, which is different from the error
  // returned below for an incomplete filter.
  if (!list || !list->is_array()) return filters;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& element = (*list)[i];
    const auto column = mcp_tools::text_arg(element, "column");
    const auto op = mcp_tools::text_arg(element, "op");
    const Json* value = arg(element, "value");
    // The first incomplete element ends the reading and the filters collected so far are dropped,
    // so a query never runs with part of its filters. The index is zero-based: a third element
    // without 'value' is reported as 'filters[2]' together with its own JSON.
    if (!column || !op || !value)
      return common::Err(mcp_tools::ArgError(
          fmt::format("'filters[{}]' needs a 'column', an 'op' and a 'value' (got {})", i, element.dump())));
    filters.push_back({*column, *op, *value});
  }
  return filters;
}

// Has to run before the query, because table_sort and table_aggregate return nullopt both when
// nothing was asked for and when the object is incomplete. Without this check an aggregate of
// {"column": "Price"} would quietly turn into a plain row listing. Only objects are examined; an
// absent sort or aggregate passes.
std::optional<mcp_tools::ArgError> checked_table_arguments(const Json& args) {
  if (const Json* sort = arg(args, "sort"); sort && sort->is_object() && !mcp_tools::text_arg(*sort, "column"))
    return mcp_tools::ArgError("'sort' needs a 'column' to sort by; 'direction' (asc or desc) is optional");
  if (const Json* aggregate = arg(args, "aggregate"); aggregate && aggregate->is_object() &&
                                                      !mcp_tools::text_arg(*aggregate, "op"))
    return mcp_tools::ArgError("'aggregate' needs an 'op': one of sum, avg, min, max, count");
  return std::nullopt;
}

std::optional<std::vector<std::string>> table_columns(const Json& args) {
  const Json* list = arg(args, "columns");
  // An absent list gives nullopt while an empty array gives an empty vector, so the query can tell
  // the two apart. Elements that are not strings are left out: ["A", 3] gives just "A".
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> columns;
  for (const auto& element : *list)
    if (element.is_string()) columns.push_back(element.get<std::string>());
  return columns;
}

std::optional<db::TableSort> table_sort(const Json& args) {
  const Json* sort = arg(args, "sort");
  auto column = sort ? mcp_tools::text_arg(*sort, "column") : std::nullopt;
  if (!column) return std::nullopt;
  // The flag is false only for the exact text "desc". A missing direction is read as "asc" and
  // gives true.
  return db::TableSort{*column, mcp_tools::text_arg(*sort, "direction").value_or("asc") != "desc"};
}

std::optional<db::TableAggregate> table_aggregate(const Json& args) {
  const Json* aggregate = arg(args, "aggregate");
  auto op = aggregate ? mcp_tools::text_arg(*aggregate, "op") : std::nullopt;
  if (!op) return std::nullopt;
  // Only op is needed for an aggregate. column and group_by stay nullopt when they are absent and
  // are passed on that way, so a bare {"op": "count"} gets through.
  return db::TableAggregate{*op, mcp_tools::text_arg(*aggregate, "column"), mcp_tools::text_arg(*aggregate, "group_by")};
}

std::uint64_t non_negative_or_zero(const Json* value) {
  const std::int64_t n = mcp_tools::int64_or_zero(value);
  // Negative numbers become 0 before the cast, since -1 cast to an unsigned 64-bit value would
  // print as 18446744073709551615.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Picks the text by status. The four statuses tested here return early with a message of their
// own, and any other status is treated as a result that holds an aggregate or rows. A new status
// without rows would therefore need its own branch, or it would be shown as an empty table.
std::string table_text(const Json& result, const std::string& status, const std::string& filename) {
  if (status == "error") {
    const Json* message = arg(result, "message");
    return message && message->is_string() ? message->get<std::string>() : "Query error";
  }
  if (status == "not_found") return fmt::format("No ingested file matches '{}'.", filename);
  if (status == "not_tabular") return mcp_tools::string_or(result, "hint", "No structured table data found for this file.");
  // Lists the available sheets in the text, so the agent can repeat the call with one of them.
  if (status == "sheet_required")
    return fmt::format("'{}' has multiple sheets \u2014 specify one via 'sheet': {}", filename,
                       joined_strings(result, "available_sheets"));
  const std::string sheet = mcp_tools::string_or(result, "sheet", "?");
  // The presence of "results" alone marks an aggregate, and it is tested before the rows. A result
  // holding both members shows only the aggregate in the text.
  if (const Json* aggregate = arg(result, "results"))
    return fmt::format("Aggregate result for '{}' (sheet '{}'):\n{}", filename, sheet,
                       mcp_tools::dump_indented(*aggregate));
  const Json* rows = arg(result, "rows");
  // The first number is the size of this page and the second the number of matches overall, for
  // example "20 of 134 matching rows". Missing counts print as 0 and missing rows as "[]".
  return fmt::format("'{}' sheet '{}' \u2014 {} of {} matching rows:\n\n{}", filename, sheet,
                     non_negative_or_zero(arg(result, "returned")), non_negative_or_zero(arg(result, "total_matching")),
                     rows ? mcp_tools::dump_indented(*rows) : std::string("[]"));
}

// "{path} ({reason})" per skipped-file element.
std::string skipped_sample(const Json& status) {
  std::string out;
  if (const Json* list = arg(status, "files_skipped_index_sample"); list && list->is_array())
    for (const auto& element : *list) {
      // The path is preferred and the filename is the fallback; an element with neither is left
      // out. The separator is added only after this test, so a dropped element leaves no stray
      // comma. A path of "a/b.pdf" without a reason becomes "a/b.pdf (skipped)".
      auto name = mcp_tools::text_arg(element, "path");
      if (!name) name = mcp_tools::text_arg(element, "filename");
      if (!name) continue;
      if (!out.empty()) out += ", ";
      out += fmt::format("{} ({})", *name, mcp_tools::string_or(element, "reason", "skipped"));
    }
  return out;
}

// Keeps a label in the status text from being followed by nothing when its list is empty.
std::string or_placeholder(std::string text, const char* placeholder) {
  return text.empty() ? std::string(placeholder) : text;
}

}  // namespace

// Checks the arguments first, and a refusal returns before the query and before the log entry.
// After the query, a storage failure and an answered query are brought into the same three
// variables: text for the agent, response for the log and structured for the reply. One log call
// and one status test then serve both paths.
Json tool_get_table_rows(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                         Json arguments, Json request_id) {
  const auto filename = mcp_tools::text_arg(arguments, "filename");
  if (!filename || filename->empty()) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' parameter");
  const auto sheet = mcp_tools::text_arg(arguments, "sheet");
  auto filters = table_filters(arguments);
  if (!filters) return mcp_tools::invalid_argument(request_id, filters.error());
  if (auto refusal = checked_table_arguments(arguments)) return mcp_tools::invalid_argument(request_id, *refusal);
  const std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");
  const std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);

  // Relies on the checks above: an incomplete sort or aggregate would otherwise be passed as
  // nullopt, as if none had been asked for. The filters are moved out here and must not be read
  // afterwards.
  auto queried = db::query_structured_table(mcp_tools::tool_db_path(state), *filename, sheet, std::move(*filters),
                                            table_columns(arguments), table_sort(arguments), limit, offset,
                                            table_aggregate(arguments));
  std::string text;
  std::string response;
  Json structured;
  if (!queried) {
    const std::string error = mcp_tools::agent_text(queried.error());
    text = "Failed to query table: " + error;
    response = "Error: " + error;
    // Gives a storage failure the same shape as a result whose status is "error", so the status
    // test further down catches both.
    structured = Json::object();
    structured["status"] = "error";
    structured["filename"] = *filename;
    structured["message"] = error;
  } else {
    structured = std::move(queried).value();
    // A result without a status counts as an error, and the test before the reply uses the same
    // default. The two must agree, or the text would describe one outcome and the reply report
    // another.
    const std::string status = mcp_tools::string_or(structured, "status", "error");
    text = table_text(structured, status, *filename);
    response = "Returned: status=" + status;
  }
  emit_mcp_log(state, agent_id, client_ip, "get_table_rows",
               fmt::format("filename='{}', sheet={}", *filename, common::debug_optional(sheet)),
               fmt::format("Agent queried table rows for '{}'", *filename), response);
  // A query that could not be answered is a failed call, in the form every
  // tool's failure takes ({status: "error", error}).
  if (mcp_tools::string_or(structured, "status", "error") == "error")
    return mcp_server::mcp_tool_error(request_id, std::move(text), mcp_tools::string_or(structured, "message", text));
  // Statuses such as not_found, not_tabular and sheet_required also end here as successful calls.
  // Their text tells the agent what stood in the way, and the structured part keeps the status for
  // programs.
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(structured));
}

// One line per reason something is left out of the index, with its first
// paths; nothing when nothing is.
std::string left_out_lines(const Json& report) {
  const Json* left_out = arg(report, "left_out");
  if (!left_out || !left_out->is_object()) return {};
  // The order of this table is the order of the lines in the text. Only the keys listed here are
  // shown, so a new reason in the report stays out of the text until it gets an entry.
  static constexpr std::pair<const char*, const char*> kReasons[] = {
      {"cut_at_chunk_cap", "Cut at the chunk cap"},     {"over_size_limit", "Too large, name only"},
      {"unreadable", "Unreadable, name only"},          {"ignored_folders", "Folders skipped by name"},
      {"symlinks_not_followed", "Links not followed"}, {"names_not_utf8", "Names not UTF-8"}};
  std::string out;
  for (const auto& [key, label] : kReasons) {
    const Json* reason = arg(*left_out, key);
    if (!reason) continue;
    const std::int64_t n = mcp_tools::int64_or_zero(arg(*reason, "count"));
    // A missing count reads as 0 and is skipped like a real 0. A count of 2 with the sample
    // ["a.md", "b.md"] under cut_at_chunk_cap gives "Cut at the chunk cap: 2 (a.md, b.md)".
    if (n == 0) continue;
    // The line break comes first because the status text these lines are appended to does not end
    // with one.
    out += fmt::format("\n{}: {} ({})", label, n, joined_strings(*reason, "sample"));
  }
  return out;
}

// The arguments parameter is unnamed because the tool takes no input; the handler ignores whatever
// the agent sends.
Json tool_get_index_status(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip, Json,
                           Json request_id) {
  const char* const tool = "get_index_status";
  const char* const message = "Agent requested vault index status";
  auto status = ingestion::get_index_status(mcp_tools::tool_db_path(state));
  if (!status) {
    const std::string error = mcp_tools::agent_text(status.error());
    emit_mcp_log(state, agent_id, client_ip, tool, "", message, "Error: " + error);
    return mcp_server::mcp_text_error(request_id, "Failed to get index status: " + error);
  }
  // A reference into status, not a copy. The text and the log entry both read through it, so they
  // must be finished before the report is moved into the reply at the end.
  const Json& report = *status;
  // A missing or non-integer member prints as 0, so a 0 in the text can also mean that the report
  // lacks the key.
  const auto count = [&](const char* key) { return mcp_tools::int64_or_zero(arg(report, key)); };
  const std::string state_text = mcp_tools::string_or(report, "status", "unknown");
  const std::string text = fmt::format(
      "Vault Index Status ({})\nWatch roots: {}\nIndexed files: {}\nTotal chunks: {}\nEntities: {}\nGraph triples: "
      "{}\nSupported files on disk: {}\nPending files: {} (sample truncated: {})\nPending index sample: {}\nSkipped "
      "files: {} (sample truncated: {})\nSkipped sample: {}",
      state_text, or_placeholder(joined_strings(report, "watch_roots"), "(none configured)"), count("indexed_files"),
      count("total_chunks"), count("entities"), count("graph_triples"), count("vault_files_on_disk"),
      count("pending_count"), is_true(arg(report, "truncated")),
      or_placeholder(joined_strings(report, "files_pending_index_sample"), "(none)"), count("skipped_count"),
      is_true(arg(report, "skipped_truncated")), or_placeholder(skipped_sample(report), "(none)")) +
      left_out_lines(report);
  emit_mcp_log(state, agent_id, client_ip, tool, "", message,
               fmt::format("Returned: status={} indexed={} pending={} skipped={} chunks={}", state_text,
                           count("indexed_files"), count("pending_count"), count("skipped_count"),
                           count("total_chunks")));
  return mcp_server::mcp_structured_success(request_id, text, std::move(status).value());
}

// Shares the flow of the index status tool, and likewise ignores its arguments. The text carries
// just the table names, while the full description of each table goes into the structured part.
Json tool_get_vault_schema(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip, Json,
                           Json request_id) {
  const char* const tool = "get_vault_schema";
  const char* const message = "Agent requested vault schema";
  auto tables = db::get_vault_schema(mcp_tools::tool_db_path(state));
  if (!tables) {
    const std::string error = mcp_tools::agent_text(tables.error());
    emit_mcp_log(state, agent_id, client_ip, tool, "", message, "Error: " + error);
    return mcp_server::mcp_text_error(request_id, "Failed to get vault schema: " + error);
  }
  std::string names;
  for (const auto& table : *tables)
    if (auto name = mcp_tools::text_arg(table, "name")) {
      if (!names.empty()) names += ", ";
      names += *name;
    }
  emit_mcp_log(state, agent_id, client_ip, tool, "", message, fmt::format("Returned: {} tables", tables->size()));
  const std::string text = fmt::format("Vault schema ({} tables): {}", tables->size(), names);
  // The list is wrapped in an object because MCP structured content is a JSON object, not a bare
  // array. Moving the tables out has to wait until the log entry and the text have used their
  // size.
  Json structured = Json::object();
  structured["tables"] = Json(std::move(tables).value());
  return mcp_server::mcp_structured_success(request_id, text, std::move(structured));
}

Json tool_find_duplicate_files(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                               Json arguments, Json request_id) {
  const char* const tool = "find_duplicate_files";
  // A missing or unusable budget becomes 0 and is passed on as such. The log entry shows this
  // applied value rather than what the agent sent.
  const std::uint64_t budget_mb = mcp_tools::count_arg(arguments, "hash_budget_mb").value_or(0);
  const std::string log_arguments = fmt::format("hash_budget_mb={}", budget_mb);
  const std::string message = fmt::format("Agent '{}' asked for the duplicate-file report", agent_id);
  auto report = db::duplicates::duplicate_report(mcp_tools::tool_db_path(state),
                                                 db::duplicates::hash_budget_bytes(budget_mb));
  if (!report) {
    const std::string error = mcp_tools::agent_text(report.error());
    emit_mcp_log(state, agent_id, client_ip, tool, log_arguments, message, "Error: " + error);
    return mcp_server::mcp_text_error(request_id, "Failed to build the duplicate report: " + error);
  }
  // Gives the summary reference something to bind to when the report has no summary object; the
  // counts then read as 0. Being static, it outlives the call.
  static const Json kEmpty = Json::object();
  const Json* summary_member = arg(*report, "summary");
  const Json& summary = summary_member && summary_member->is_object() ? *summary_member : kEmpty;
  const auto count = [&](const char* key) { return mcp_tools::int64_or_zero(arg(summary, key)); };
  const Json* redundant = arg(summary, "redundant_copies");
  // Chooses between "1 redundant copy" and the plural, which also serves 0 and a missing count ("0
  // redundant copies").
  const bool one_copy = redundant && redundant->is_number_integer() && redundant->get<std::int64_t>() == 1;
  const Json* complete = arg(summary, "complete");
  // Only an explicit false counts as incomplete. If the member is absent, the text does not ask
  // the agent to run the tool again.
  const bool incomplete = complete && complete->is_boolean() && !complete->get<bool>();
  const std::string text = fmt::format(
      "{} indexed file(s), {} missing on disk. {} group(s) of byte-identical files ({} redundant cop{}, {} chunk(s) "
      "in them); {} group(s) with the same folder/name but different content.{}",
      count("indexed_files"), count("missing_on_disk"), count("identical_groups"), count("redundant_copies"),
      one_copy ? "y" : "ies", count("chunks_in_redundant_copies"), count("diverged_groups"),
      incomplete ? " Incomplete: run again to continue hashing." : "");
  emit_mcp_log(state, agent_id, client_ip, tool, log_arguments, message, "Success: " + text);
  // summary points into the report, so this move must stay behind the last use of count.
  return mcp_server::mcp_structured_success(request_id, text, std::move(report).value());
}

// Each key is the same name that the handler writes to its log entries. Renaming a tool means
// changing both places.
void add_index_tools(Handlers& handlers) {
  handlers["get_table_rows"] = tool_get_table_rows;
  handlers["get_index_status"] = tool_get_index_status;
  handlers["get_vault_schema"] = tool_get_vault_schema;
  handlers["find_duplicate_files"] = tool_find_duplicate_files;
}

}  // namespace mcp_tools
