// The user's review of facts from the desktop: thin bodies over the facts
// store. Those that record who acted record "user (desktop app)". Ids go to
// the store as received (it trims fact ids; agent ids are used as given).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/commands/body_result.hpp"

namespace desktop::commands {

// {statement?, fields?, tags?} in that order, each exactly as received; a
// key only for an argument that was given.
common::Json fact_edits(const std::optional<std::string>& statement, const std::optional<common::Json>& fields,
                        const std::optional<std::vector<std::string>>& tags);

BodyResult list_facts(const std::string& db_path);
BodyResult confirm_fact(const std::string& db_path, const std::string& id, const std::optional<std::string>& statement,
                        const std::optional<common::Json>& fields,
                        const std::optional<std::vector<std::string>>& tags);
BodyResult reject_fact(const std::string& db_path, const std::string& id);
BodyResult restore_fact(const std::string& db_path, const std::string& id);
BodyResult delete_fact(const std::string& db_path, const std::string& id);
BodyResult recategorize_fact(const std::string& db_path, const std::string& id,
                             const std::optional<std::string>& domain, const std::optional<std::string>& kind);
BodyResult list_fact_domains(const std::string& db_path);
BodyResult resolve_fact_dispute(const std::string& db_path, const std::string& keep_id,
                                const std::optional<std::string>& statement,
                                const std::optional<common::Json>& fields,
                                const std::optional<std::vector<std::string>>& tags);
BodyResult dismiss_fact_dispute(const std::string& db_path, const std::string& id);
BodyResult set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                  const std::vector<std::string>& domains);

}  // namespace desktop::commands
