#include "mcp_server/announcements.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_once.hpp"
#include "common/owned_threads.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/access_requests/requests.hpp"
#include "mcp_server/debug_log.hpp"

namespace mcp_server {
namespace {

constexpr std::size_t kDisplayNameChars = 60;

struct ShellSlot {
  std::mutex mutex;
  std::shared_ptr<DesktopShell> shell;
};
// Never destroyed, like the notifier's: the detached notification thread
// may reach it while the process exits.
ShellSlot& shell_slot() {
  static auto* slot = new ShellSlot();  // lives as long as the process
  return *slot;
}
std::shared_ptr<DesktopShell> current_shell() {
  std::lock_guard<std::mutex> lock(shell_slot().mutex);
  return shell_slot().shell;
}

void emit_ignoring_failure(const common::AppHandle& app, std::string_view event, const common::Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
    // A window that cannot take the event refreshes on its next query.
  }
}

// Removes C0 controls, DEL and C1 controls (U+0080-U+009F, encoded C2 80-9F).
std::string without_control_characters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F) continue;
    if (byte == 0xC2 && pos + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[pos + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++pos;
        continue;
      }
    }
    out.push_back(text[pos]);
  }
  return out;
}

}  // namespace

void set_desktop_shell(std::shared_ptr<DesktopShell> shell) {
  std::lock_guard<std::mutex> lock(shell_slot().mutex);
  shell_slot().shell = std::move(shell);
}

std::string display_agent_name(const std::string& agent_id) {
  std::string clean = without_control_characters(agent_id);
  std::string shown(common::first_chars(clean, kDisplayNameChars));
  if (shown.size() < clean.size()) shown += "\u2026";
  return shown;
}

std::string access_request_wants(const std::string& kind, const std::string& target) {
  if (kind == "fact_domain") {
    if (target.empty()) return "access to fact domains";
    return fmt::format("the '{}' fact domain", display_agent_name(target));
  }
  if (target == "full_rw") return "full read/write access";
  if (target == "profile") return "profile access";
  if (target == "communication") return "communication access (search, facts, tasks)";
  return fmt::format("'{}' access", display_agent_name(target));
}

std::string access_request_tooltip(std::uint64_t pending) {
  if (pending == 0) return "Rodazavur Adure";
  return fmt::format("Rodazavur Adure \u2014 {} access request{} waiting", pending, pending == 1 ? "" : "s");
}

std::string fact_domain_denial_message(const std::string& agent_id, const std::string& domain) {
  std::string what = domain.empty() ? std::string("any fact domain") : fmt::format("the '{}' fact domain", domain);
  return fmt::format(
      "Access denied: claimed agent '{}' lacks access to {}; ask the user to grant it under Agents -> Access -> "
      "Fact domains.",
      agent_id, what);
}

DesktopNotification access_request_notification(const NewAccessRequest& request) {
  DesktopNotification n;
  n.summary = "Agent requesting access";
  n.body = fmt::format("\"{}\" wants {}. Click to review.", request.display_name, request.wants);
  n.icon = running_executable_name();
  n.sound_name = "message-new-instant";
  n.actions = {{"default", "Review"}};
  return n;
}

void sync_access_request_tray(const common::AppHandle&, std::uint64_t pending) {
  auto shell = current_shell();
  if (!shell) return;  // no tray in service mode
  try {
    shell->set_tray_tooltip(access_request_tooltip(pending));
  } catch (...) {
    // The tooltip is refreshed by the next announcement.
  }
}

void show_access_request_notification(DesktopNotification notification, common::AppHandle app,
                                      std::string display_name) {
  auto answer = current_notifier()->show_and_wait(notification);
  if (!answer) {
    // Each agent's request asks again; the console hears of a cause once
    // (no desktop session, say), the debug log of every failure.
    write_to_debug_log(fmt::format("Failed to show access-request notification for '{}': {}", display_name,
                                   answer.error()));
    if (common::first_time_for("access-request notification: " + answer.error()))
      common::log_error("Desktop notifications of access requests cannot be shown: {}", answer.error());
    return;
  }
  if (!answer->action_invoked) return;  // expired or dismissed
  if (auto shell = current_shell()) {
    try {
      shell->present_main_window();
    } catch (...) {
      // The event below still asks the UI to open the access view.
    }
  }
  emit_ignoring_failure(app, "open-agent-access", common::Json(nullptr));
}

namespace {

// The threads that show a notification and wait for its answer. At exit
// the notifier answers every one as closed (its own exit handler runs
// first, registered later) and they are joined here.
pid_t notification_owner = 0;

common::OwnedThreads& notification_threads() {
  static auto* threads = new common::OwnedThreads();  // never destroyed: joined by the exit handler
  return *threads;
}

void join_notification_threads() {
  if (::getpid() == notification_owner) notification_threads().stop();
}

}  // namespace

void announce_access_requests(const common::AppHandle& app, std::uint64_t pending,
                              const std::optional<NewAccessRequest>& request) {
  common::Json payload = common::Json::object();
  payload["pending"] = pending;
  if (request) {
    payload["agent_id"] = request->display_name;
    payload["wants"] = request->wants;
  }
  emit_ignoring_failure(app, "access-request", payload);
  sync_access_request_tray(app, pending);
  if (!request) return;
  try {
    static const int registered = (notification_owner = ::getpid(), std::atexit(join_notification_threads));
    (void)registered;
    notification_threads().start([notification = access_request_notification(*request), app,
                                  name = request->display_name] {
      show_access_request_notification(notification, app, name);
    });
  } catch (...) {
    // No thread, no notification: the event and the tooltip already told the UI.
  }
}

void note_access_request(const McpState& state, const std::string& agent_id, const std::string& kind,
                         const std::string& target, const std::optional<std::string>& tool) {
  const std::string db_path = common::db_path_or(state.db_path);
  auto recorded = db::access_requests::record(db_path, agent_id, kind, target, tool);
  if (!recorded) return;
  auto [pending, notify] = recorded.value();
  std::optional<NewAccessRequest> request;
  if (notify) request = NewAccessRequest{display_agent_name(agent_id), access_request_wants(kind, target)};
  announce_access_requests(state.app_handle, pending, request);
}

}  // namespace mcp_server
