// The indexed documents as read-only text resources for agents, named
// "vault://documents/" + the file name. Reading needs "communication"; the
// list names the files only to an agent that holds it (others get an empty
// list). Reading joins the document's chunks (at most 5000)
// with blank lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

inline constexpr std::string_view kDocumentUriPrefix = "vault://documents/";
inline constexpr std::int64_t kResourceChunkLimit = 5000;
inline constexpr std::string_view kResourceReadScope = "communication";
// Resources on one page of resources/list; params.cursor asks for the next.
inline constexpr std::size_t kResourcePageSize = 200;

common::Json resources_list(const McpState& state, const std::optional<std::string>& query_session_id,
                            const http::Headers& headers, const std::string& client_ip,
                            const std::string& user_agent, const common::Json& params,
                            const common::Json& request_id);
common::Json resources_read(const McpState& state, const std::optional<std::string>& query_session_id,
                            const http::Headers& headers, const std::string& client_ip,
                            const std::string& user_agent, const common::Json& params,
                            const common::Json& request_id);

}  // namespace mcp_server
