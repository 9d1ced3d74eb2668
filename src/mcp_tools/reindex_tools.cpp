// reindex_file, set_document_provenance, and the fact check that every
// document write runs on what it wrote.
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/text.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/verify.hpp"
#include "db/provenance.hpp"
#include "db/source_matching.hpp"
#include "ingestion/force_reindex.hpp"
#include "ingestion/writers/vault_write.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"
#include "mcp_tools/write_tools.hpp"

namespace mcp_tools {
namespace {

using common::Json;

// Larger written files are not checked against the facts.
constexpr std::uintmax_t kMaxCheckedBytes = 1000000;


// Guards g_check, which one thread may replace while another starts a check. Every access to it
// must hold this lock.
std::mutex g_check_mutex;
// Empty until set_generated_document_check installs a function; while it is empty, the check
// against the stored facts runs.
GeneratedDocumentCheck g_check;

// The result has three outcomes: an error, success without a report, and success with one. The
// caller handles each separately.
db::DbResult<std::optional<Json>> run_check(const std::string& db_path, const std::string& file_path,
                                            const std::string& text, const std::vector<std::string>& domains) {
  GeneratedDocumentCheck check;
  {
    // The function is copied under the lock and called after it is released. A long check
    // therefore does not block others, and a check that itself installs a new one does not
    // deadlock on this mutex.
    std::lock_guard<std::mutex> lock(g_check_mutex);
    check = g_check;
  }
  return check ? check(db_path, file_path, text, domains)
               : db::facts::verify_generated(db_path, file_path, text, domains);
}

// A count of the report's summary; 0 when it is missing, not an integer or
// out of range.
std::int64_t summary_count(const Json& report, const char* key) {
  const Json* summary = mcp_tools::arg(report, "summary");
  return summary ? mcp_tools::int64_or_zero(mcp_tools::arg(*summary, key)) : 0;
}

}  // namespace

// Passing an empty function brings back the built-in check. A check already running keeps the copy
// it started with.
void set_generated_document_check(GeneratedDocumentCheck check) {
  std::lock_guard<std::mutex> lock(g_check_mutex);
  g_check = std::move(check);
}

// Adds its outcome to the result of a write that has already happened: "verification" for a
// report, "verification_error" when the check failed. It returns nothing and adds neither key when
// the file is skipped, so a caller cannot take their absence for a passed check.
void verify_generated_after_write(const mcp_server::McpState& state, const std::string& agent_id, const std::string& file_path,
                                  const std::string& filename, Json& result) {
  const std::string db_path = mcp_tools::tool_db_path(state);
  // A failed lookup of the agent's domains is treated as no granted domains, and the check goes
  // ahead with an empty list.
  auto domains = db::facts::agent_fact_domains(db_path, agent_id);
  const std::vector<std::string> granted = domains ? std::move(*domains) : std::vector<std::string>{};

  // The overload with an error code reports a missing or unreadable file through ec instead of
  // throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_path, ec);
  // The size is tested before reading, so a huge file is not loaded just to be skipped. The limit
  // is inclusive: 1000000 bytes are still checked, 1000001 are not.
  if (ec || size > kMaxCheckedBytes) return;
  auto text = ingestion::read_whole_file(file_path);
  // A file that cannot be read, or whose bytes are not valid UTF-8, is skipped without an entry in
  // the result.
  if (!text || !common::is_valid_utf8(*text)) return;

  auto report = run_check(db_path, file_path, *text, granted);
  if (!report) {
    // Keys are added only to an object; any other kind of result is left as it is.
    if (result.is_object()) result["verification_error"] = mcp_tools::agent_text(report.error());
    return;
  }
  // The check succeeded but had nothing to report, so no key is added and no event is sent.
  if (!report->has_value()) return;
  // Errors and warnings weigh the same: 2 errors and 1 warning are announced as 3 issues, and 0
  // sends no event. The counts must be read before the report is moved into the result.
  const std::int64_t issues = summary_count(**report, "errors") + summary_count(**report, "warnings");
  if (issues > 0)
    emit_vault_changed(state, {"files"}, "verify_document_claims",
                       fmt::format("Generated document '{}' has {} issue(s) against your facts", filename, issues));
  if (result.is_object()) result["verification"] = std::move(**report);
}

Json tool_reindex_file(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip, Json arguments,
                       Json request_id) {
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  if (filename.empty()) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' parameter");
  const std::string db_path = mcp_tools::tool_db_path(state);

  // Stays empty on either failure and so decides below between error and success. The branches
  // only fill in text and response, which lets all of them share one log entry.
  std::optional<Json> success;
  std::string text, response;
  // The name is resolved to a path first, and the indexing works on that path. If resolving fails,
  // nothing is indexed.
  auto resolved = db::resolve_vault_file_path_contained(db_path, mcp_tools::tool_vault_path(state), filename);
  if (!resolved) {
    const std::string error = mcp_tools::agent_text(resolved.error());
    text = fmt::format("Could not resolve file '{}': {}", filename, error);
    response = "Error: " + error;
  } else if (auto indexed = ingestion::force_reindex_file(*resolved, db_path); !indexed) {
    const std::string error = mcp_tools::agent_text(indexed.error());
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
  // Returns before the change event, so listeners hear only of files that were really indexed
  // again.
  if (!success) return mcp_server::mcp_text_error(request_id, text);
  emit_vault_changed(state, {"files", "graph"}, "reindex_file", fmt::format("Agent re-indexed '{}'", filename));
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(*success));
}

Json tool_set_document_provenance(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                  Json arguments, Json request_id) {
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const std::string provenance = mcp_tools::text_arg(arguments, "provenance").value_or("");
  // The two values are compared exactly, so "Derived" or a value with a trailing space is refused
  // before the database is touched.
  if (filename.empty() || (provenance != "source" && provenance != "derived"))
    return mcp_server::jsonrpc_error(request_id, -32602, "Need 'filename' and 'provenance' ('source' or 'derived')");
  const std::string db_path = mcp_tools::tool_db_path(state);

  auto resolved = db::resolve_vault_file_path_contained(db_path, mcp_tools::tool_vault_path(state), filename);
  // A failed resolve is turned into the same result type as a failed store, so the single check
  // below covers both, and nothing is stored without a resolved path.
  auto stored = resolved ? db::set_document_provenance(db_path, *resolved, provenance, agent_id)
                         : db::DbResult<std::string>(common::Err(resolved.error()));
  const std::string arguments_text = fmt::format("filename='{}', provenance='{}'", filename, provenance);
  const std::string message = fmt::format("Agent marked '{}' as {}", filename, provenance);
  if (!stored) {
    const std::string reason = mcp_tools::agent_text(stored.error());
    emit_mcp_log(state, agent_id, client_ip, "set_document_provenance", arguments_text, message, "Error: " + reason);
    // The reason is passed twice: inside the sentence with the filename, and on its own as a
    // separate argument.
    return mcp_server::mcp_tool_error(request_id, fmt::format("Could not set provenance for '{}': {}", filename, reason), reason);
  }
  emit_mcp_log(state, agent_id, client_ip, "set_document_provenance", arguments_text, message,
               fmt::format("Success: {} -> {}", *stored, provenance));
  Json value = Json::object();
  value["status"] = "success";
  // Log and reply name the path returned by the store call, not the name the agent typed, so the
  // agent sees which file was marked.
  value["file_path"] = *stored;
  value["provenance"] = provenance;
  return mcp_server::mcp_structured_success(request_id, fmt::format("Marked '{}' as {}.", *stored, provenance), std::move(value));
}

// The fact check is not registered here: it is no tool of its own but a function that other code
// calls after a write.
void add_reindex_tools(Handlers& handlers) {
  handlers["reindex_file"] = tool_reindex_file;
  handlers["set_document_provenance"] = tool_set_document_provenance;
}

}  // namespace mcp_tools
