// The agent tools that change files in the vault: documents (create,
// update, append, delete), data files, structured JSON, re-indexing and the
// provenance mark, plus the fact check every document write runs.
//
// Every handler takes (server state, agent id, client IP text, arguments,
// request id) and returns the complete JSON-RPC reply: a tool result or tool
// error, or a JSON-RPC error (-32602 refused arguments, -32000 a failed
// write). Database and vault paths come from the runtime paths record, else
// from the server state. Handlers run synchronously on the request's worker
// thread and keep no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

common::Json tool_create_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                  common::Json arguments, common::Json request_id);
common::Json tool_update_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                  common::Json arguments, common::Json request_id);
common::Json tool_append_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                  common::Json arguments, common::Json request_id);
common::Json tool_delete_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                  common::Json arguments, common::Json request_id);
common::Json tool_create_data_file(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                   common::Json arguments, common::Json request_id);
common::Json tool_ingest_structured_data(const mcp_server::McpState& state, const std::string& agent_id,
                                         const std::string& client_ip, common::Json arguments, common::Json request_id);
common::Json tool_reindex_file(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                               common::Json arguments, common::Json request_id);
common::Json tool_set_document_provenance(const mcp_server::McpState& state, const std::string& agent_id,
                                          const std::string& client_ip, common::Json arguments,
                                          common::Json request_id);

// After a document write: when the written file (at most 1,000,000 bytes of
// UTF-8) is marked derived or cites facts, adds the fact-check report as
// `verification` (or the storage error as `verification_error`) to `result`
// and, when the report counts issues, tells the UI. Never fails.
void verify_generated_after_write(const mcp_server::McpState& state, const std::string& agent_id, const std::string& file_path,
                                  const std::string& filename, common::Json& result);

// A replacement for the check of a written document against the facts
// (db::facts::verify_generated, with the agent's granted domains), so tests
// can make the check fail; an empty one restores the real check.
using GeneratedDocumentCheck = std::function<db::DbResult<std::optional<common::Json>>(
    const std::string& db_path, const std::string& file_path, const std::string& text,
    const std::vector<std::string>& granted_domains)>;
void set_generated_document_check(GeneratedDocumentCheck check);

}  // namespace mcp_tools
