/*
 * Decides which agent a request speaks for and whether that agent may do what it asks. The name
 * comes from a valid bearer token, else from the session or client maps, else from the user agent
 * text. The shared check then refuses the reserved name, names protected by a token and agents
 * without the needed scope, and answers either the agent id or a finished JSON-RPC error. Session
 * registration feeds the map which later requests are resolved from. A separate store, bounded and
 * process-wide, keeps token hashes by session id; each shared map is read and written under its
 * own mutex.
 */
#include "mcp_server/identity.hpp"

#include <array>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_once.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "db/tasks/chat.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/announcements.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/replies.hpp"

namespace mcp_server {
namespace {

// Shared by the 401 reply for an unknown token and by the refusals of the identity check, so a
// client sees one code for them and tells them apart by the message.
constexpr int kRefusedCode = -32001;

constexpr std::array<std::string_view, 2> kProfileTools = {"update_profile", "fetch_profile_summary"};
// The size must match the list: too many names do not compile, while too few would leave empty
// entries that match an empty tool name.
constexpr std::array<std::string_view, 37> kCommunicationTools = {
    "search_memory",     "append_daily_log",   "query_knowledge_graph", "summarize_document",
    "list_ingested_files", "fetch_document",   "get_table_rows",        "get_timeline_events",
    "browse_knowledge_graph", "search_entities", "get_entity",          "get_index_status",
    "get_sync_status",   "get_graph_health",   "get_vault_schema",      "get_facts",
    "propose_fact",      "verify_document_claims", "propose_facts",     "save_job_posting",
    "get_job_postings",  "link_document_to_posting", "suggest_entities", "create_task",
    "update_task",       "link_outcome_to_task", "get_task_context",    "list_tasks",
    "search_tasks",      "update_task_status", "claim_task",            "release_task",
    "post_message",      "read_messages",      "whats_new",             "ack_message",
    "find_duplicate_files"};

// Exact and case-sensitive comparison; the size is deduced, so both lists share this scan.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Answers a copy made under the lock, so the caller can use the name after another thread has
// replaced the map entry.
std::optional<std::string> lookup(AgentMap& map, const std::string& key) {
  std::lock_guard<std::mutex> lock(map.mutex);
  auto found = map.value.find(key);
  if (found == map.value.end()) return std::nullopt;
  return found->second;
}

// Invariant, kept under the mutex: each session id in the map stands exactly once in the queue.
// Eviction relies on it to find the oldest entry.
struct SessionProofs {
  std::mutex mutex;
  std::map<std::string, std::string> hashes;  // session id -> stored hash of its token
  std::deque<std::string> order;              // oldest first
};
// Built on first use and kept for the life of the process; the hashes live in memory and do not
// survive a restart.
SessionProofs& session_proofs() {
  static SessionProofs proofs;
  return proofs;
}

std::string database_path(const McpState& state) { return common::db_path_or(state.db_path); }

// Logs the refusal and builds the reply in one step. The message goes to the log alone, while the
// refusal text goes both to the log and to the caller, so it must be fit for the client to read.
common::Json refuse(const McpState& state, const std::string& agent_id, const std::string& client_ip,
                    const std::string& operation, const std::string& argument_summary, const std::string& message,
                    const std::string& refusal, const common::Json& request_id) {
  emit_mcp_log(state, agent_id, client_ip, operation, argument_summary, message, refusal);
  return jsonrpc_error(request_id, kRefusedCode, refusal);
}

}  // namespace

// A tool in neither list needs full_rw, so a new or misspelt name falls to that scope until it is
// listed. For example, fetch_document gives communication and fetch_profile_summary gives profile.
std::string required_scope_for_tool(std::string_view tool_name) {
  if (listed(kProfileTools, tool_name)) return "profile";
  if (listed(kCommunicationTools, tool_name)) return "communication";
  return "full_rw";
}

// A query id wins by being present, even if it is empty; the header is then not looked at.
std::optional<std::string> resolve_session_id(const std::optional<std::string>& query_session_id,
                                         const http::Headers& headers) {
  if (query_session_id) return query_session_id;
  if (auto header = http::usable_header(headers, "mcp-session-id")) return std::string(*header);
  return std::nullopt;
}

// The view points into the headers' own storage, so it must not outlive them or a change to that
// field.
std::optional<std::string_view> presented_bearer_token(const http::Headers& headers) {
  auto found = headers.find(boost::beast::http::field::authorization);
  if (found == headers.end()) return std::nullopt;
  std::string_view value(found->value().data(), found->value().size());
  if (value.empty() || !http::is_usable_header_text(value)) return std::nullopt;
  // Both accepted prefixes are 7 characters long, which keeps the final substr in range. "Bearer
  // abc" yields "abc", "Bearer " alone yields an empty token rather than nullopt, and "Basic abc"
  // yields nullopt.
  if (value.size() < 7 || (value.substr(0, 7) != "Bearer " && value.substr(0, 7) != "bearer ")) return std::nullopt;
  return value.substr(7);
}

// An empty answer means the request may go on to the identity check, not that its caller is
// authorized.
std::optional<http::Response> refuse_unknown_token(const McpState& state, const http::Headers& headers,
                                                   const common::Json& id) {
  static constexpr std::string_view kInvalidTokenMessage =
      "Invalid bearer token: it matches no agent token of this Rodazavur Adure installation (it may have been revoked). "
      "Ask the user for a current token from the Agents page, or connect without an Authorization header.";
  // Such a caller is not the agent it claims to be, nor an anonymous one:
  // it is told so, and nothing (an access request, a scope row) is made for
  // it. A database that cannot be read proves nothing either way; the
  // identity check then protects every name on its own.
  const auto token = presented_bearer_token(headers);
  if (!token) return std::nullopt;
  auto agent = db::validate_agent_token(common::db_path_or(state.db_path), *token);
  // Two layers are told apart here: a failed lookup and a token with an owner both pass, and a
  // lookup that succeeded but found no owner goes on to the 401.
  if (!agent || agent->has_value()) return std::nullopt;
  http::Response res = http::json_response(http::bhttp::status::unauthorized,
                                           jsonrpc_error(id, kRefusedCode, std::string(kInvalidTokenMessage)));
  res.set(http::bhttp::field::www_authenticate, "Bearer error=\"invalid_token\"");
  return res;
}

// No token, a failed lookup and an unknown token all come back as nullopt; callers then fall back
// to the name the request claims.
std::optional<std::string> bearer_token_agent_id(const http::Headers& headers, const std::string& db_path) {
  auto token = presented_bearer_token(headers);
  if (!token) return std::nullopt;
  auto agent = db::validate_agent_token(db_path, *token);
  if (!agent) return std::nullopt;
  return std::move(agent).value();
}

// Goes from the most specific source to the least. A session id without a map entry does not end
// the search: the client key, IP and user agent joined by "|", is tried next, then the user agent
// itself becomes the name. The result proves nothing, which is why the identity check tests it for
// token protection.
std::string resolve_agent_id(AgentMap& session_agents, AgentMap& client_agents,
                             const std::optional<std::string>& query_session_id, const http::Headers& headers,
                             const std::string& client_ip, const std::string& user_agent) {
  if (auto session = resolve_session_id(query_session_id, headers))
    if (auto agent = lookup(session_agents, *session)) return *agent;
  if (auto agent = lookup(client_agents, client_ip + "|" + user_agent)) return *agent;
  return user_agent;
}

// Names the caller for log lines without checking protection or scope and without making a scope
// row, so its answer must not be used to grant access.
std::string resolve_agent_id_for_logging(const McpState& state, const std::optional<std::string>& query_session_id,
                                         const http::Headers& headers, const std::string& client_ip,
                                         const std::string& user_agent) {
  if (auto agent = bearer_token_agent_id(headers, database_path(state))) return *agent;
  return resolve_agent_id(*state.session_agents, *state.client_agents, query_session_id, headers, client_ip,
                          user_agent);
}

namespace {

// The whole check on one connection: the token, the protection test, the
// scope row and the tier are read (and the stamps written) on it in turn.
common::Result<std::string, common::Json> authorize(
    const McpState& state, const std::optional<std::string>& query_session_id, const http::Headers& headers,
    const std::string& client_ip, const std::string& user_agent, const std::string& operation,
    const std::string& argument_summary, const std::string& required_scope, const common::Json& request_id,
    bool stamp_connected) {
  const std::string db_path = database_path(state);
  // A failed open does not return here: the name is still resolved, so that the refusal further
  // down can be logged and worded for it.
  auto conn = db::connect(db_path);
  if (!conn) common::log_error("Agent identity: cannot open the database: {}", conn.error().display());
  // Done before any check, so a tool call that is refused later leaves the stamp too. A failed
  // stamp is logged and does not stop the call.
  if (stamp_connected && conn)
    if (auto stamped = db::mark_agent_connected(*conn); !stamped)
      common::log_error("Failed to persist agent-connected flag: {}", stamped.error().display());

  std::optional<std::string> token_agent;
  // An unknown token or a failed lookup leaves this empty, and the request is then judged as one
  // that merely claims a name.
  if (auto token = presented_bearer_token(headers); token && conn)
    if (auto agent = db::validate_agent_token(*conn, *token)) token_agent = std::move(agent).value();
  // Resolved even when a token already names the agent, so the two can be compared and a mismatch
  // logged; the token's name wins.
  const std::string chain = resolve_agent_id(*state.session_agents, *state.client_agents, query_session_id,
                                             headers, client_ip, user_agent);
  std::string agent_id;
  if (token_agent) {
    agent_id = *token_agent;
    if (chain != agent_id)
      log_identity_drift("bearer token vs. session/IP chain",
                         fmt::format("previously resolved to agent '{}', now '{}'", chain, agent_id));
  } else {
    agent_id = chain;
  }

  // "human" is the poster name of the user's own chat messages: an agent
  // under that name could speak as the user and would never be shown the
  // user's messages (nobody receives their own posts).
  if (common::ascii_iequals(agent_id, db::kUserPosterName)) {
    // This comes before the token branch, so a valid token does not open the reserved name, and
    // the match ignores ASCII case. Returning here also means no scope row is made for it.
    std::string refusal = fmt::format(
        "Access denied: the agent name '{}' is reserved for the user of the desktop app. Connect under another "
        "name.",
        agent_id);
    return common::Err(refuse(state, agent_id, client_ip, operation, argument_summary,
                              fmt::format("Request under the reserved name '{}' refused", agent_id), refusal,
                              request_id));
  }

  if (!token_agent) {
    // A database that cannot be read protects every name.
    const bool is_protected = !conn || db::agent_is_token_protected(*conn, agent_id).value_or(true);
    // Besides refusing the claim, this return ends every request without an open connection: no
    // connection means no token agent, and the name then counts as protected. The code below
    // dereferences the connection on the strength of that.
    if (is_protected) {
      std::string refusal = fmt::format(
          "Access denied: the agent name '{}' is protected by a token. Send its bearer token (Authorization: "
          "Bearer <token>) \u2014 a request that only claims the name is refused.",
          agent_id);
      return common::Err(refuse(state, agent_id, client_ip, operation, argument_summary,
                                fmt::format("Request claiming token-protected agent '{}' refused: no valid token",
                                            agent_id),
                                refusal, request_id));
    }
  }

  // The row just read (or made) holds the tiers; only when it could not be
  // had are they read on their own.
  bool holds = false;
  if (auto row = db::get_or_create_agent_scope_reporting_new(*conn, agent_id, client_ip)) {
    holds = db::scope_row_grants(row->first, required_scope);
  } else {
    common::log_error("Failed to look up/create agent scope for '{}': {}", agent_id, row.error().display());
    // A failed read counts as no scope, so an error here ends in a denial.
    holds = db::agent_has_scope(*conn, agent_id, required_scope).value_or(false);
  }
  if (holds) return agent_id;
  std::string refusal = fmt::format(
      "Access denied: agent '{}' lacks '{}' scope for '{}'. Grant it in Rodazavur Adure's Agents page (Access tab).",
      agent_id, required_scope, operation);
  common::Json reply = refuse(state, agent_id, client_ip, operation, argument_summary,
                              fmt::format("Agent '{}' denied '{}' scope", agent_id, required_scope), refusal,
                              request_id);
  // Reached for a missing scope alone; the two refusals above return earlier and leave no access
  // request.
  note_access_request(state, agent_id, "scope", required_scope, operation);
  return common::Err(std::move(reply));
}

}  // namespace

common::Result<std::string, common::Json> resolve_and_authorize_agent(
    const McpState& state, const std::optional<std::string>& query_session_id, const http::Headers& headers,
    const std::string& client_ip, const std::string& user_agent, const std::string& operation,
    const std::string& argument_summary, const std::string& required_scope, const common::Json& request_id) {
  return authorize(state, query_session_id, headers, client_ip, user_agent, operation, argument_summary,
                   required_scope, request_id, false);
}

// The tool name serves both as the logged operation and as the key to the required scope. Unlike
// the general entry point, this one sets the connected stamp.
common::Result<std::string, common::Json> authorize_tool_call(
    const McpState& state, const std::optional<std::string>& query_session_id, const http::Headers& headers,
    const std::string& client_ip, const std::string& user_agent, const std::string& tool_name,
    const std::string& argument_summary, const common::Json& request_id) {
  return authorize(state, query_session_id, headers, client_ip, user_agent, tool_name, argument_summary,
                   required_scope_for_tool(tool_name), request_id, true);
}

// The latest registration wins. Repeating the same agent is silent, while a different one is
// logged before the overwrite, as the old name is gone afterwards. The map's lock is held during
// that logging, so the logging must not take it again.
void register_session_agent(AgentMap& session_agents, const std::string& session_id, const std::string& agent_id) {
  std::lock_guard<std::mutex> lock(session_agents.mutex);
  auto found = session_agents.value.find(session_id);
  if (found != session_agents.value.end() && found->second != agent_id)
    log_identity_drift(fmt::format("session '{}'", session_id),
                       fmt::format("previously resolved to agent '{}', now '{}'", found->second, agent_id));
  session_agents.value[session_id] = agent_id;
}

// The line holds both names, so a change from A to B and one from B to A each reach the console
// once, while the debug log gets every occurrence.
void log_identity_drift(const std::string& subject, const std::string& detail) {
  const std::string line = fmt::format("Identity drift ({}): {}", subject, detail);
  write_to_debug_log(std::string(common::kLogPrefix) + line);
  // A client that keeps one name for its connection and another for its
  // token drifts on every call: the console hears of each change once.
  if (common::first_time_logged(line)) common::log_line_err(line);
}

// Keeps the hash, not the token itself.
void record_session_token(const std::string& session_id, std::string_view token) {
  auto& proofs = session_proofs();
  std::lock_guard<std::mutex> lock(proofs.mutex);
  auto [it, inserted] = proofs.hashes.insert_or_assign(session_id, db::agent_token_hash(token));
  (void)it;
  // A known session gets its hash replaced but keeps its place in the queue; pushing it again
  // would break the one-entry rule, and an early eviction could drop a live hash. Age therefore
  // counts from the first recording.
  if (!inserted) return;
  proofs.order.push_back(session_id);
  while (proofs.order.size() > kMaxSessionTokenProofs) {
    // The map entry goes first because its key is read from the queue's front. With a cap of 3,
    // recording a fourth session drops the first.
    proofs.hashes.erase(proofs.order.front());
    proofs.order.pop_front();
  }
}

// An empty answer can mean that no token was recorded or that the entry was evicted, so it does
// not prove the session began without one.
std::optional<std::string> session_token_hash(const std::string& session_id) {
  auto& proofs = session_proofs();
  std::lock_guard<std::mutex> lock(proofs.mutex);
  auto found = proofs.hashes.find(session_id);
  if (found == proofs.hashes.end()) return std::nullopt;
  return found->second;
}

}  // namespace mcp_server
