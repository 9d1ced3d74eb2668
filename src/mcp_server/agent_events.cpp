/*
 * Sends events to the user interface and pushes notifications to agents' open streams. The two
 * emit functions build a payload and hand it to the application handle. For agents,
 * set_notification_audience first records the identity map and database path, and
 * broadcast_notification later copies them together with the list of open streams. It then asks
 * stream_may_read about each stream that is still open, and sends only to those allowed. The
 * audience and the registry each have their own mutex, and neither is held during the database
 * checks.
 */
#include "mcp_server/agent_events.hpp"

#include <mutex>
#include <utility>

#include "common/runtime_paths.hpp"
#include "common/time_format.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/identity.hpp"
#include "mcp_server/replies.hpp"

namespace mcp_server {
namespace {

using common::Json;

void emit_ignoring_failure(const McpState& state, std::string_view event, const Json& payload) {
  try {
    state.app_handle.emit(event, payload);
  } catch (...) {
    // Events are fire-and-forget; the request that caused them goes on.
  }
}

// The identity map is held weakly, so this record does not keep an old state's map alive. Once
// that map is gone, lock() gives null and streams without a token hash are refused.
struct Audience {
  std::mutex mutex;
  std::weak_ptr<AgentMap> session_agents;
  std::string db_path;
};
Audience& audience() {
  static Audience a;
  return a;
}

// The agent a stream's notifications are for, when it may read them.
bool stream_may_read(const std::string& session_id, const std::shared_ptr<AgentMap>& session_agents,
                     const std::string& db_path) {
  std::optional<std::string> agent;
  if (auto hash = session_token_hash(session_id)) {
    // Proven by a token at initialize: that token's agent while it is unrevoked.
    auto owner = db::agent_of_token_hash(db_path, *hash);
    // A failed lookup and a token without an agent both end in refusal; there is no fall back to
    // the name the session claimed.
    if (!owner || !*owner) return false;
    agent = **owner;
  } else {
    if (!session_agents) return false;
    {
      // The name is copied out under the lock, so the database queries below run without blocking
      // other users of the map.
      std::lock_guard<std::mutex> lock(session_agents->mutex);
      auto found = session_agents->value.find(session_id);
      if (found == session_agents->value.end()) return false;
      agent = found->second;
    }
    // Only claimed: a name that has a token is not this stream's to use.
    auto is_protected = db::agent_is_token_protected(db_path, *agent);
    // An error while asking counts as protected, so a database failure withholds the notification
    // instead of sending it.
    if (!is_protected || *is_protected) return false;
  }
  auto holds = db::agent_has_scope(db_path, *agent, kNotificationReadScope);
  return holds && *holds;
}

}  // namespace

void emit_mcp_log(const McpState& state, const std::string& agent, const std::string& ip_address,
                  const std::string& tool, const std::string& arguments, const std::string& message,
                  const std::string& response) {
  AgentLogPayload payload{common::local_offset_now(), agent, ip_address, tool, arguments, message, response};
  emit_ignoring_failure(state, kAgentLogEvent, payload.to_json());
}

void emit_vault_changed(const McpState& state, const std::vector<std::string>& areas, const std::string& tool,
                        const std::string& summary) {
  Json payload = Json::object();
  payload["areas"] = areas;
  payload["tool"] = tool;
  payload["summary"] = summary;
  payload["timestamp"] = common::local_offset_now();
  emit_ignoring_failure(state, "vault-data-changed", payload);
}

void set_notification_audience(const McpState& state) {
  auto& a = audience();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.session_agents = state.session_agents;
  a.db_path = state.db_path;
}

void broadcast_notification(const std::string& method, const Json& params) {
  Json notification = Json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = method;
  notification["params"] = params;
  const std::string data = common::dump_compact(notification);

  std::shared_ptr<AgentMap> session_agents;
  std::string fallback_db;
  {
    auto& a = audience();
    std::lock_guard<std::mutex> lock(a.mutex);
    session_agents = a.session_agents.lock();
    fallback_db = a.db_path;
  }
  const std::string db_path = common::db_path_or(fallback_db);

  auto registry = shared_sse_sessions();
  std::vector<std::pair<std::string, std::shared_ptr<SseSender>>> streams;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    streams.assign(registry->streams.begin(), registry->streams.end());
  }
  // The database is asked without the registry held; a stream that went
  // away meanwhile is simply not found below.
  std::vector<std::pair<std::string, std::shared_ptr<SseSender>>> readers;
  // The closed test comes first and spares the database queries for streams that are already gone.
  for (auto& stream : streams)
    if (!stream.second->is_closed() && stream_may_read(stream.first, session_agents, db_path))
      readers.push_back(std::move(stream));

  std::lock_guard<std::mutex> lock(registry->mutex);
  for (auto& [session_id, sender] : readers) {
    auto found = registry->streams.find(session_id);
    // The session id may have been registered again with a new sender since the copy was taken.
    // Only the sender that was checked may receive the data, and the shared pointer held in
    // readers keeps its address from being reused.
    if (found == registry->streams.end() || found->second != sender) continue;
    // Erasing is fine here because the loop walks readers, not the registry's map.
    if (!sender->send("message", data)) registry->streams.erase(found);
  }
  // This sweep also reaches closed streams that were never in readers; erase returns the next
  // valid iterator, so the loop advances only when nothing was removed.
  for (auto it = registry->streams.begin(); it != registry->streams.end();) {
    if (it->second->is_closed())
      it = registry->streams.erase(it);
    else
      ++it;
  }
}

}  // namespace mcp_server
