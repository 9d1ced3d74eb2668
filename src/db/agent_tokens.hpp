// The agents' bearer tokens (`agent_tokens`). A token is 32 secure random
// bytes in URL-safe Base64 without padding (43 characters); it is handed out
// once, at creation, and only its SHA-256 (64 lower-case hex digits) is
// stored. An agent id that has any token row, revoked ones included, is
// token-protected until the agent is forgotten.
// Each operation opens its own connection (the forms taking a connection
// work on the caller's); any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// SHA-256 of the text as lower-case hex: the stored form of a token.
std::string agent_token_hash(std::string_view token);

DbResult<bool> agent_is_token_protected(const std::string& db_path, const std::string& agent_id);
DbResult<bool> agent_is_token_protected(Connection& conn, const std::string& agent_id);

// The agent of an unrevoked token (its last use is then stamped when due, see
// agent_last_seen.hpp; a failure of that stamp is ignored), or none.
DbResult<std::optional<std::string>> validate_agent_token(const std::string& db_path,
                                                          std::string_view token);
DbResult<std::optional<std::string>> validate_agent_token(Connection& conn, std::string_view token);

// The agent of an unrevoked token given by its stored hash, or none. Reads
// only: the token's last use is not stamped.
DbResult<std::optional<std::string>> agent_of_token_hash(const std::string& db_path, const std::string& token_hash);

// Issues a token for the agent and gives it; the agent needs no scope row.
DbResult<std::string> create_agent_token(const std::string& db_path, const std::string& agent_id,
                                         const std::optional<std::string>& label);

// Revokes by token id (the stored hash); unknown or revoked ids change nothing.
DbResult<void> revoke_agent_token(const std::string& db_path, const std::string& token_id);

// Every token, newest first, as {token_id, agent_id, label, created_at,
// last_used_at, revoked_at}; never the token itself.
DbResult<std::vector<common::Json>> list_agent_tokens(const std::string& db_path);

}  // namespace db
