// The connector's request state and the process-wide map of open event
// streams.
//
// McpState is built once per start of the connector and copied into every
// handler; the copies share its collections. `sse_sessions` is the one
// process-wide SSE_SESSIONS map (it outlives every start and stop); the other
// three collections are new at every start, so a restart forgets streamable
// sessions and every binding of a session or client to an agent. Each
// collection has its own mutex, held for one operation and never across an
// await; no code holds two of them at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/app_handle.hpp"

namespace mcp_server {

// The sending end of one open event stream, supplied by the stream
// transport. Sending never blocks; the stream ends when its last sender is
// dropped.
class SseSender {
 public:
  virtual ~SseSender() = default;
  // Queues one event; false when the stream has already closed.
  virtual bool send(std::string event, std::string data) = 0;
  virtual bool is_closed() const = 0;
};

struct SseSessions {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SseSender>> streams;  // session id -> stream
};

// SSE_SESSIONS, created empty on first use.
std::shared_ptr<SseSessions> shared_sse_sessions();

template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

struct McpState {
  std::string db_path;
  std::string watch_path;
  common::AppHandle app_handle;
  std::shared_ptr<SseSessions> sse_sessions;
  std::shared_ptr<Guarded<std::set<std::string>>> streamable_sessions;
  std::shared_ptr<Guarded<std::map<std::string, std::string>>> session_agents;
  std::shared_ptr<Guarded<std::map<std::string, std::string>>> client_agents;  // "ip|user agent"

  // A state for one start: the shared SSE map and three new collections.
  static McpState create(std::string db_path, std::string watch_path, common::AppHandle app_handle);
};

}  // namespace mcp_server
