// Agents' access from the desktop: their scope tiers, bearer tokens and the
// access requests they left when refused. A new token exists in clear only
// in the answer of create_agent_token. The two decisions show storage errors
// whole and, once decided, tell every window and the tray how many requests
// still wait.
#pragma once

#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "desktop/commands/body_result.hpp"

namespace desktop::commands {

BodyResult get_agent_ever_connected(const std::string& db_path);
BodyResult list_agent_scopes(const std::string& db_path);
BodyResult update_agent_scope(const std::string& db_path, const std::string& agent_id, bool profile_scope,
                              bool communication_scope, bool full_rw_scope);
BodyResult delete_agent_scope(const std::string& db_path, const std::string& agent_id);
BodyResult create_agent_token(const std::string& db_path, const std::string& agent_id,
                              const std::optional<std::string>& label);
BodyResult list_agent_tokens(const std::string& db_path);
BodyResult revoke_agent_token(const std::string& db_path, const std::string& token_id);
// Also sets the tray tooltip from the number listed.
BodyResult list_access_requests(const std::string& db_path, const common::AppHandle& app);
BodyResult approve_access_request(const std::string& db_path, const std::string& id,
                                  const std::optional<std::string>& domain, const common::AppHandle& app);
BodyResult deny_access_request(const std::string& db_path, const std::string& id, const common::AppHandle& app);

}  // namespace desktop::commands
