// Agents' access from the desktop: their scope tiers, bearer tokens and the
// access requests they left when refused. A new token exists in clear only
// in the answer of create_agent_token. The two decisions show storage errors
// whole and, once decided, tell every window and the tray how many requests
// still wait.
#pragma once

#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "desktop/commands/frame.hpp"

namespace desktop::commands {

Reply get_agent_ever_connected(const std::string& db_path);
Reply list_agent_scopes(const std::string& db_path);
Reply update_agent_scope(const std::string& db_path, const std::string& agent_id, bool profile_scope,
                              bool communication_scope, bool full_rw_scope);
Reply delete_agent_scope(const std::string& db_path, const std::string& agent_id);
Reply create_agent_token(const std::string& db_path, const std::string& agent_id,
                              const std::optional<std::string>& label);
Reply list_agent_tokens(const std::string& db_path);
Reply revoke_agent_token(const std::string& db_path, const std::string& token_id);
// Also sets the tray tooltip from the number listed.
Reply list_access_requests(const std::string& db_path, const common::AppHandle& app);
Reply approve_access_request(const std::string& db_path, const std::string& id,
                                  const std::optional<std::string>& domain, const common::AppHandle& app);
Reply deny_access_request(const std::string& db_path, const std::string& id, const common::AppHandle& app);

// The rows of the command table: the frame, then the body above.
Reply get_agent_ever_connected(const Args& args, const CallEnv& env);
Reply list_agent_scopes(const Args& args, const CallEnv& env);
Reply update_agent_scope(const Args& args, const CallEnv& env);
Reply delete_agent_scope(const Args& args, const CallEnv& env);
Reply create_agent_token(const Args& args, const CallEnv& env);
Reply list_agent_tokens(const Args& args, const CallEnv& env);
Reply revoke_agent_token(const Args& args, const CallEnv& env);
Reply list_access_requests(const Args& args, const CallEnv& env);
Reply approve_access_request(const Args& args, const CallEnv& env);
Reply deny_access_request(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
