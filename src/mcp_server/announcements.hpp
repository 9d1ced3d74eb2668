// Telling the user that an agent waits for access, and the sentence that
// tells an agent it lacks a fact domain.
//
// A noted refusal is recorded as an access request; every recorded refusal
// then sends "access-request" ({pending[, agent_id, wants]}) to the UI and
// refreshes the tray tooltip; a new request, a reopened one or one last
// told about 1,800 s ago or more also brings `agent_id` and `wants` and a
// desktop notification, whose action un-minimises, shows and focuses the
// main window and sends "open-agent-access". A refusal that cannot be
// recorded is not announced at all. The notification waits on a thread of
// its own; announcing never waits and never fails its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "mcp_server/notifier.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

struct NewAccessRequest {
  std::string display_name;
  std::string wants;
};

// What the announcements need of the desktop shell. Without a shell (the
// headless service, tests) there is no tray and no window.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual void set_tray_tooltip(const std::string& text) = 0;
  // Un-minimises, shows and focuses the window labelled "main", each step's
  // failure ignored; false when there is no such window.
  virtual bool present_main_window() = 0;
};
void set_desktop_shell(std::shared_ptr<DesktopShell> shell);

void note_access_request(const McpState& state, const std::string& agent_id, const std::string& kind,
                         const std::string& target, const std::optional<std::string>& tool);

void announce_access_requests(const common::AppHandle& app, std::uint64_t pending,
                              const std::optional<NewAccessRequest>& request);

void sync_access_request_tray(const common::AppHandle& app, std::uint64_t pending);

// "Rodazavur Adure", or "Rodazavur Adure — {n} access request{s} waiting".
std::string access_request_tooltip(std::uint64_t pending);

// What the refused agent wants, for the event and the notification.
std::string access_request_wants(const std::string& kind, const std::string& target);

// The notification of a new request (display name already made).
DesktopNotification access_request_notification(const NewAccessRequest& request);

std::string fact_domain_denial_message(const std::string& agent_id, const std::string& domain);

// Control characters removed, at most 60 characters, then "…" when cut.
std::string display_agent_name(const std::string& agent_id);

// The body of one notification's thread: shows it, waits for its answer and
// on an action brings the main window forward and sends "open-agent-access".
void show_access_request_notification(DesktopNotification notification, common::AppHandle app,
                                      std::string display_name);

}  // namespace mcp_server
