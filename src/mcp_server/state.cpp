/*
 * Supplies the state each connector start works on, joining the lasting stream map to fresh
 * session collections.
 */
#include "mcp_server/state.hpp"

namespace mcp_server {

std::shared_ptr<SseSessions> shared_sse_sessions() {
  static const std::shared_ptr<SseSessions> sessions = std::make_shared<SseSessions>();
  return sessions;
}

McpState McpState::create(std::string db_path, std::string watch_path,
                          common::AppHandle app_handle) {
  // Values follow the field order of McpState; the last two have the same type, so swapping those
  // fields there would still compile.
  return McpState{std::move(db_path),
                  std::move(watch_path),
                  std::move(app_handle),
                  shared_sse_sessions(),
                  std::make_shared<Guarded<std::set<std::string>>>(),
                  std::make_shared<Guarded<std::map<std::string, std::string>>>(),
                  std::make_shared<Guarded<std::map<std::string, std::string>>>()};
}

}  // namespace mcp_server
