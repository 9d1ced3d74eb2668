// The six prompts agents may offer their user: three fixed texts and three
// built from their arguments, which steer an agent through seeding the
// user's facts and writing documents from confirmed facts only. The
// builders only assemble text; they never fail and touch no storage.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

// Domain: trimmed, lower-cased, used when 1-40 ASCII letters, digits, "-"
// or "_", else "career".
std::string seed_facts_prompt(const std::optional<std::string>& domain);

// Type: trimmed, lower-cased, spaces and "-" to "_", one of resume,
// cover_letter, bio, form, summary, else resume. Target: a file-name label
// of at most 40 ASCII letters, digits, spaces, "-", "." and "_".
std::string build_document_prompt(const std::optional<std::string>& document_type,
                                  const std::optional<std::string>& domain,
                                  const std::optional<std::string>& target);

// The six descriptors {name, description, arguments[{name, description, required}]}.
common::Json prompt_descriptors();

// The complete replies of prompts/list and prompts/get.
common::Json prompts_list(const McpState& state, const std::optional<std::string>& query_session_id,
                          const http::Headers& headers, const std::string& client_ip,
                          const std::string& user_agent, const common::Json& request_id);
common::Json prompts_get(const McpState& state, const std::optional<std::string>& query_session_id,
                         const http::Headers& headers, const std::string& client_ip, const std::string& user_agent,
                         const common::Json& params, const common::Json& request_id);

}  // namespace mcp_server
