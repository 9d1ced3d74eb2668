// The user's review of facts from the desktop: thin bodies over the facts
// store. Those that record who acted record "user (desktop app)". Ids go to
// the store as received (it trims fact ids; agent ids are used as given).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/commands/frame.hpp"

namespace desktop::commands {

// {statement?, fields?, tags?} in that order, each exactly as received; a
// key only for an argument that was given.
common::Json fact_edits(const std::optional<std::string>& statement, const std::optional<common::Json>& fields,
                        const std::optional<std::vector<std::string>>& tags);

Reply list_facts(const std::string& db_path);
Reply confirm_fact(const std::string& db_path, const std::string& id, const std::optional<std::string>& statement,
                        const std::optional<common::Json>& fields,
                        const std::optional<std::vector<std::string>>& tags);
Reply reject_fact(const std::string& db_path, const std::string& id);
Reply restore_fact(const std::string& db_path, const std::string& id);
Reply delete_fact(const std::string& db_path, const std::string& id);
Reply recategorize_fact(const std::string& db_path, const std::string& id,
                             const std::optional<std::string>& domain, const std::optional<std::string>& kind);
Reply list_fact_domains(const std::string& db_path);
Reply resolve_fact_dispute(const std::string& db_path, const std::string& keep_id,
                                const std::optional<std::string>& statement,
                                const std::optional<common::Json>& fields,
                                const std::optional<std::vector<std::string>>& tags);
Reply dismiss_fact_dispute(const std::string& db_path, const std::string& id);
Reply set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                  const std::vector<std::string>& domains);

// The rows of the command table: the frame, then the body above.
Reply list_facts(const Args& args, const CallEnv& env);
Reply confirm_fact(const Args& args, const CallEnv& env);
Reply reject_fact(const Args& args, const CallEnv& env);
Reply restore_fact(const Args& args, const CallEnv& env);
Reply delete_fact(const Args& args, const CallEnv& env);
Reply recategorize_fact(const Args& args, const CallEnv& env);
Reply list_fact_domains(const Args& args, const CallEnv& env);
Reply resolve_fact_dispute(const Args& args, const CallEnv& env);
Reply dismiss_fact_dispute(const Args& args, const CallEnv& env);
Reply set_agent_fact_domains(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
