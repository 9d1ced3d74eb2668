/*
 * Turns a finished fact operation into its log record and reply, and loads a vault document as
 * checked text. The two halves meet in their error type: the reader returns its refusals as
 * database errors, which the finishing function can turn into a tool error like any other. The
 * reader works from cheap to costly, checking the name, then the resolved path and size, then the
 * bytes. The finishing function has one path for errors, which never announces a change, and one
 * for values.
 */
#include "mcp_tools/fact_tool_support.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "db/facts/denial.hpp"
#include "db/source_matching.hpp"
#include "common/text.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/announcements.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;

// Marks where the useful part of a denial starts inside a longer error text; the log record is cut
// from here on.
constexpr std::string_view kAccessDenied = "Access denied:";

db::DbError refusal(const char* message) { return db::DbError::query(message); }

}  // namespace

// Takes the outcome by value so it can move the JSON into the reply instead of copying it.
Json finish_fact_tool(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                      const Json& request_id, const std::string& tool, const std::string& arguments_summary,
                      db::DbResult<Json> outcome, bool notify) {
  const std::string log_message = "Agent called " + tool;
  if (!outcome) {
    const db::DbError& error = outcome.error();
    // This wording is what the agent may see, and the domain denial is recognised from it.
    const std::string told = mcp_tools::agent_text(error);
    std::string message = told;

    std::string response;
    if (auto domain = db::facts::parse_domain_denial(message)) {
      // The user approves the request in the app; the agent only needs to
      // know whom to ask.
      mcp_server::note_access_request(state, agent_id, "fact_domain", *domain, tool);
      message = mcp_server::fact_domain_denial_message(agent_id, *domain);
      response = message;
    } else {
      // The full wording is used only to find the denial for the log: "abc Access denied: xyz" is
      // logged as "Access denied: xyz". Without the marker the log gets "Error: " and the agent's
      // wording. The reply carries `message` in both cases.
      const std::string whole = error.to_string_unredacted();
      const auto at = whole.find(kAccessDenied);
      response = at != std::string::npos ? whole.substr(at) : "Error: " + told;
    }
    mcp_server::emit_mcp_log(state, agent_id, client_ip, tool, arguments_summary, log_message, response);
    return mcp_server::mcp_tool_error(request_id, tool + " failed: " + message, message);
  }

  Json value = std::move(*outcome);
  const Json* status = arg(value, "status");
  // `status` points into `value`, so the word is copied out before `value` is moved into the
  // reply.
  const std::string status_word = status && status->is_string() ? status->get<std::string>() : "ok";
  std::string text = dump_indented(value);
  mcp_server::emit_mcp_log(state, agent_id, client_ip, tool, arguments_summary, log_message, "Success: " + status_word);
  if (notify) {
    const bool proposal = tool == "propose_fact" || tool == "propose_facts";
    mcp_server::emit_vault_changed(state, {"facts", "graph"}, tool,
                                   proposal ? "An agent proposed facts for your review (Facts page)" : log_message);
  }
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(value));
}

// Each failure returns at once, so a caller that gets a value has a path and text that passed
// every check here.
db::DbResult<std::pair<std::string, std::string>> read_vault_text_file(const std::string& db_path,
                                                                       const std::string& vault_path,
                                                                       const std::string& filename) {
  if (filename.empty()) return common::Err(refusal("'filename' is required"));
  const std::filesystem::path name(filename);
  bool escapes = name.has_root_name() || name.has_root_directory();
  // Compares whole path components, so "a..b.txt" passes while "notes/../b.txt" is refused even
  // though it would stay inside the folder.
  for (const auto& part : name) escapes = escapes || part == "..";
  if (escapes) return common::Err(refusal("filename must be a path inside the vault (no absolute paths or '..')"));

  auto resolved = db::resolve_vault_file_path_contained(db_path, vault_path, filename);
  if (!resolved) return common::Err(resolved.error());

  std::error_code ec;
  // The error-code form reports a failure through `ec` instead of throwing out of the request.
  const auto status = std::filesystem::status(*resolved, ec);
  if (ec || !std::filesystem::exists(status)) return common::Err(refusal("file could not be read"));
  // Only a regular file has a size worth trusting; anything else is bounded
  // by the capped read below.
  const std::uintmax_t size =
      std::filesystem::is_regular_file(status) ? std::filesystem::file_size(*resolved, ec) : 0;
  if (ec) return common::Err(refusal("file could not be read"));
  // Exactly 1,000,000 bytes is accepted; 1,000,001 is refused.
  if (size > kMaxVaultTextBytes) return common::Err(refusal("file is too large to read (over 1 MB)"));

  // The size above was the file's a moment ago; the read itself stops one
  // byte past the limit so a file that grew since is refused, not swallowed.
  std::ifstream in(*resolved, std::ios::binary);
  if (!in) return common::Err(refusal("file is not readable as UTF-8 text"));
  std::string text(kMaxVaultTextBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file makes the read hit its end and set the fail bit, which is normal here, so only
  // `bad()` counts as an error.
  if (in.bad()) return common::Err(refusal("file is not readable as UTF-8 text"));
  // Cuts off the unused zero bytes of the buffer; the size test after it relies on this being the
  // true number of bytes read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxVaultTextBytes) return common::Err(refusal("file is too large to read (over 1 MB)"));
  if (!common::is_valid_utf8(text)) return common::Err(refusal("file is not readable as UTF-8 text"));
  return std::make_pair(std::move(*resolved), std::move(text));
}

}  // namespace mcp_tools
