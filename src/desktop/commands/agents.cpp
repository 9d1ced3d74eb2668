/*
 * Serves the page's calls about agent scopes, agent tokens and access requests. Each command is a
 * pair of overloads: the one taking Args and CallEnv finds the database path and unpacks the named
 * arguments, then hands plain values to the other, which makes the storage call and shapes the
 * Reply. When the path cannot be had, the call ends there with that error and storage is not
 * touched. The access-request commands also carry the app handle, because they pass the number of
 * waiting requests on to mcp_server.
 */
#include "desktop/commands/agents.hpp"

#include "db/access_requests/requests.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "mcp_server/announcements.hpp"

namespace desktop::commands {

using common::Json;

namespace {

// The count after a decision, on a connection of its own; 0 when it cannot
// be taken (the decision stands either way).
std::uint64_t pending_after_decision(const std::string& db_path) {
  auto conn = db::access_requests::open(db_path);
  if (!conn) return 0;
  // A failed count folds into 0 as well, so a caller cannot tell "none waiting" from "not
  // counted".
  return db::access_requests::pending_count_conn(*conn).value_or(0);
}

}  // namespace

Reply get_agent_ever_connected(const std::string& db_path) {
  return db_reply(db::has_agent_ever_connected(db_path));
}

Reply list_agent_scopes(const std::string& db_path) { return db_reply(db::list_agent_scopes(db_path)); }

// The three flags are neighbouring bools, so swapping two of them still compiles; keep the order
// the same here, in the db call and in the Args overload.
Reply update_agent_scope(const std::string& db_path, const std::string& agent_id, bool profile_scope,
                              bool communication_scope, bool full_rw_scope) {
  return db_reply(
      db::update_agent_scope(db_path, agent_id, profile_scope, communication_scope, full_rw_scope));
}

Reply delete_agent_scope(const std::string& db_path, const std::string& agent_id) {
  return db_reply(db::delete_agent_scope(db_path, agent_id));
}

// The label may be nullopt, which storage receives as such and which differs from an empty string.
Reply create_agent_token(const std::string& db_path, const std::string& agent_id,
                              const std::optional<std::string>& label) {
  return db_reply(db::create_agent_token(db_path, agent_id, label));
}

Reply list_agent_tokens(const std::string& db_path) { return db_reply(db::list_agent_tokens(db_path)); }

Reply revoke_agent_token(const std::string& db_path, const std::string& token_id) {
  return db_reply(db::revoke_agent_token(db_path, token_id));
}

Reply list_access_requests(const std::string& db_path, const common::AppHandle& app) {
  auto pending = db::access_requests::list_pending(db_path);
  if (!pending) return common::Err(pending.error().display());
  // The size must be read before the next line moves the list away. With three requests pending,
  // the tray is given 3 and the reply carries those same three.
  mcp_server::sync_access_request_tray(app, pending->size());
  return Json(std::move(*pending));
}

// The decision is stored first and announced only if that worked; on failure the function returns
// early and windows and tray keep what they had.
Reply approve_access_request(const std::string& db_path, const std::string& id,
                                  const std::optional<std::string>& domain, const common::AppHandle& app) {
  auto approved = db::access_requests::approve(db_path, id, domain);
  if (!approved) return common::Err(approved.error().to_string_unredacted());
  // Counted after the decision, so the request just decided is no longer among those waiting: of
  // three, with no other change, 2 is announced.
  mcp_server::announce_access_requests(app, pending_after_decision(db_path), std::nullopt);
  // The dereferenced result is an lvalue, so the explicit move is what avoids copying the approved
  // value into the reply.
  return std::move(*approved);
}

Reply deny_access_request(const std::string& db_path, const std::string& id, const common::AppHandle& app) {
  auto denied = db::access_requests::deny(db_path, id);
  if (!denied) return common::Err(denied.error().to_string_unredacted());
  mcp_server::announce_access_requests(app, pending_after_decision(db_path), std::nullopt);
  // A denial has no value to hand back, so success is a JSON null.
  return Json(nullptr);
}

Reply get_agent_ever_connected(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return get_agent_ever_connected(*db_path);
}

Reply list_agent_scopes(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return list_agent_scopes(*db_path);
}

Reply update_agent_scope(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  // The quoted names are the page's argument keys; a renamed key must change on both sides.
  return update_agent_scope(*db_path, args.text("agentId"), args.boolean("profileScope"), args.boolean("communicationScope"), args.boolean("fullRwScope"));
}

Reply delete_agent_scope(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return delete_agent_scope(*db_path, args.text("agentId"));
}

Reply create_agent_token(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return create_agent_token(*db_path, args.text("agentId"), args.opt_text("label"));
}

Reply list_agent_tokens(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return list_agent_tokens(*db_path);
}

Reply revoke_agent_token(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return revoke_agent_token(*db_path, args.text("tokenId"));
}

Reply list_access_requests(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return list_access_requests(*db_path, env.app);
}

Reply approve_access_request(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  // Only the domain is optional here: it is read with opt_text, so its absence reaches approve as
  // nullopt.
  return approve_access_request(*db_path, args.text("id"), args.opt_text("domain"), env.app);
}

Reply deny_access_request(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return deny_access_request(*db_path, args.text("id"), env.app);
}


}  // namespace desktop::commands
