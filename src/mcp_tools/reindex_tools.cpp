// reindex_file, set_document_provenance, and the fact check that every
// document write runs on what it wrote.
#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/text.hpp"
#include "db/agent_fact_grants.hpp"
#include "db/provenance.hpp"
#include "db/source_matching.hpp"
#include "ingestion/force_reindex.hpp"
#include "ingestion/writers/vault_write.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/write_support.hpp"
#include "mcp_tools/write_tools.hpp"

namespace mcp_server {
namespace {

using common::Json;
namespace ws = mcp_tools::write_support;

// Larger written files are not checked against the facts.
constexpr std::uintmax_t kMaxCheckedBytes = 1000000;

constexpr const char* kNotFlaggedDerived =
    "This document is not flagged as derived, so future searches will treat it as source material. Call "
    "set_document_provenance with provenance 'derived'.";

constexpr const char* kQueryPrefix = "Query execution failed: ";

// The checker's report of a text. It finds no claims and no citations of
// its own until the facts checker lands.
Json analyze_text(const std::string&, const std::vector<std::string>&) {
  Json report = Json::object();
  report["ok"] = true;
  report["distinct_facts_cited"] = 0;
  report["issues"] = Json::array();
  report["summary"] = Json{{"errors", 0}, {"warnings", 0}};
  return report;
}

db::DbResult<std::optional<Json>> builtin_check(const std::string& db_path, const std::string& file_path,
                                                const std::string& text, const std::vector<std::string>& domains) {
  static const RE2 kCitation("(?is)<!--\\s*facts?\\s*:(.*?)-->");
  const bool derived = db::is_document_derived(db_path, file_path);
  if (!derived && !RE2::PartialMatch(text, kCitation)) return std::optional<Json>{};
  Json report = analyze_text(text, domains);
  report["derived"] = derived;
  if (!derived) {
    Json issue = Json::object();
    issue["type"] = "not_flagged_derived";
    issue["severity"] = "warning";
    issue["message"] = kNotFlaggedDerived;
    report["issues"].insert(report["issues"].begin(), std::move(issue));
    report["summary"]["warnings"] = report["summary"]["warnings"].get<std::int64_t>() + 1;
    report["ok"] = false;
  }
  return std::optional<Json>(std::move(report));
}

std::mutex g_check_mutex;
GeneratedDocumentCheck g_check;

db::DbResult<std::optional<Json>> run_check(const std::string& db_path, const std::string& file_path,
                                            const std::string& text, const std::vector<std::string>& domains) {
  GeneratedDocumentCheck check;
  {
    std::lock_guard<std::mutex> lock(g_check_mutex);
    check = g_check;
  }
  return check ? check(db_path, file_path, text, domains) : builtin_check(db_path, file_path, text, domains);
}

// A count of the report's summary as a signed 64-bit integer; 0 when it is
// missing, not an integer or out of range.
std::int64_t summary_count(const Json& report, const char* key) {
  if (!report.is_object() || !report.contains("summary") || !report["summary"].is_object()) return 0;
  const Json& summary = report["summary"];
  auto found = summary.find(key);
  if (found == summary.end()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  return 0;
}

}  // namespace

void set_generated_document_check(GeneratedDocumentCheck check) {
  std::lock_guard<std::mutex> lock(g_check_mutex);
  g_check = std::move(check);
}

void verify_generated_after_write(const MpcState& state, const std::string& agent_id, const std::string& file_path,
                                  const std::string& filename, Json& result) {
  const std::string db_path = ws::db_path(state);
  auto domains = db::fact_grants::agent_fact_domains(db_path, agent_id);
  const std::vector<std::string> granted = domains ? std::move(*domains) : std::vector<std::string>{};

  std::error_code ec;
  const auto size = std::filesystem::file_size(file_path, ec);
  if (ec || size > kMaxCheckedBytes) return;
  auto text = ingestion::read_whole_file(file_path);
  if (!text || common::utf8_lossy(*text) != *text) return;

  auto report = run_check(db_path, file_path, *text, granted);
  if (!report) {
    if (result.is_object()) result["verification_error"] = report.error().display();
    return;
  }
  if (!report->has_value()) return;
  const std::int64_t issues = summary_count(**report, "errors") + summary_count(**report, "warnings");
  if (issues > 0)
    emit_vault_changed(state, {"files"}, "verify_document_claims",
                       fmt::format("Generated document '{}' has {} issue(s) against your facts", filename, issues));
  if (result.is_object()) result["verification"] = std::move(**report);
}

Json tool_reindex_file(const MpcState& state, const std::string& agent_id, const std::string& client_ip,
                       Json arguments, Json request_id) {
  const std::string filename = ws::text_arg(arguments, "filename");
  if (filename.empty()) return jsonrpc_error(request_id, -32602, "Missing 'filename' parameter");
  const std::string db_path = ws::db_path(state);

  std::optional<Json> success;
  std::string text, response;
  auto resolved = db::resolve_vault_file_path_contained(db_path, ws::vault_path(state), filename);
  if (!resolved) {
    const std::string error = resolved.error().display();
    text = fmt::format("Could not resolve file '{}': {}", filename, error);
    response = "Error: " + error;
  } else if (auto indexed = ingestion::force_reindex_file(*resolved, db_path); !indexed) {
    const std::string error = indexed.error().display();
    text = fmt::format("Failed to re-index '{}': {}", *resolved, error);
    response = "Error: " + error;
  } else {
    text = fmt::format("Re-indexed '{}' successfully ({} chunks).", *resolved, *indexed);
    response = fmt::format("Success: {} chunks", *indexed);
    success = Json::object();
    (*success)["status"] = "success";
    (*success)["file_path"] = *resolved;
    (*success)["chunks_indexed"] = *indexed;
  }

  emit_mcp_log(state, agent_id, client_ip, "reindex_file", fmt::format("filename='{}'", filename),
               fmt::format("Agent re-indexed '{}'", filename), response);
  if (!success) return mcp_text_error(request_id, text);
  emit_vault_changed(state, {"files", "graph"}, "reindex_file", fmt::format("Agent re-indexed '{}'", filename));
  return mcp_structured_success(request_id, std::move(text), std::move(*success));
}

Json tool_set_document_provenance(const MpcState& state, const std::string& agent_id, const std::string& client_ip,
                                  Json arguments, Json request_id) {
  const std::string filename = ws::text_arg(arguments, "filename");
  const std::string provenance = ws::text_arg(arguments, "provenance");
  if (filename.empty() || (provenance != "source" && provenance != "derived"))
    return jsonrpc_error(request_id, -32602, "Need 'filename' and 'provenance' ('source' or 'derived')");
  const std::string db_path = ws::db_path(state);

  auto resolved = db::resolve_vault_file_path_contained(db_path, ws::vault_path(state), filename);
  auto stored = resolved ? db::set_document_provenance(db_path, *resolved, provenance, agent_id)
                         : db::DbResult<std::string>(common::Err(resolved.error()));
  const std::string arguments_text = fmt::format("filename='{}', provenance='{}'", filename, provenance);
  const std::string message = fmt::format("Agent marked '{}' as {}", filename, provenance);
  if (!stored) {
    const std::string error = stored.error().display();
    std::string reason = error;
    if (reason.starts_with(kQueryPrefix)) reason.erase(0, std::string_view(kQueryPrefix).size());
    emit_mcp_log(state, agent_id, client_ip, "set_document_provenance", arguments_text, message, "Error: " + error);
    return mcp_tool_error(request_id, fmt::format("Could not set provenance for '{}': {}", filename, reason), reason);
  }
  emit_mcp_log(state, agent_id, client_ip, "set_document_provenance", arguments_text, message,
               fmt::format("Success: {} -> {}", *stored, provenance));
  Json value = Json::object();
  value["status"] = "success";
  value["file_path"] = *stored;
  value["provenance"] = provenance;
  return mcp_structured_success(request_id, fmt::format("Marked '{}' as {}.", *stored, provenance), std::move(value));
}

}  // namespace mcp_server

namespace mcp_tools {

void add_reindex_tools(Handlers& handlers) {
  handlers["reindex_file"] = mcp_server::tool_reindex_file;
  handlers["set_document_provenance"] = mcp_server::tool_set_document_provenance;
}

}  // namespace mcp_tools
