// What the fact and job-posting tools share: one ending that turns the
// outcome of their storage work into the reply and the log record (and a
// refused fact domain into an access request the user can approve), and the
// reader of a vault document an agent names.
// Neither keeps state; any request thread may call.
#pragma once

#include <string>
#include <utility>

#include "common/json.hpp"
#include "db/error.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

// Larger documents are refused before they are opened, and a read never
// takes more than this many bytes even when the file grows meanwhile.
inline constexpr std::uintmax_t kMaxVaultTextBytes = 1000000;

// A value becomes a structured success whose text is its indented JSON
// (log "Success: {status or ok}"; with `notify` the UI learns that facts
// changed). An error becomes the tool error "{tool} failed: {M}", M being
// the message without the query prefix, or, for a fact-domain refusal, the
// agent-facing sentence after the access request has been filed.
common::Json finish_fact_tool(const mcp_server::McpState& state, const std::string& agent_id,
                              const std::string& client_ip, const common::Json& request_id, const std::string& tool,
                              const std::string& arguments_summary, db::DbResult<common::Json> outcome, bool notify);

// (resolved path, whole text) of a document inside the vault folders; the
// name must be relative without "..", the file at most 1,000,000 bytes of
// UTF-8. Refusals are query errors written for the agent.
db::DbResult<std::pair<std::string, std::string>> read_vault_text_file(const std::string& db_path,
                                                                       const std::string& vault_path,
                                                                       const std::string& filename);

}  // namespace mcp_tools
