// Desktop notifications with actions, behind an interface so tests and
// machines without a desktop can put a stand-in in its place.
//
// show_and_wait shows one notification and blocks the calling thread until
// the first answer about it: an invoked action (with its key) or its
// closing. It fails, without waiting, when the notification cannot be shown
// (no session bus, no notification service). A notification that is never
// answered keeps its caller waiting.
//
// The default notifier speaks to the desktop's notification service through
// libnotify, on one GLib main loop thread of its own that it starts on first
// use and that end_desktop_notifications (at the latest the exit) joins; to
// a service that reads markup in the body, the body's "&", "<" and ">" are
// sent escaped. Any thread may call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace mcp_server {

struct DesktopNotification {
  std::string summary;
  std::string body;  // plain text
  std::string icon;  // an icon name
  std::string sound_name;
  std::vector<std::pair<std::string, std::string>> actions;  // key, label
};

struct NotificationAnswer {
  bool action_invoked = false;  // false: the notification was closed
  std::string action_key;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual common::Result<NotificationAnswer, std::string> show_and_wait(const DesktopNotification& notification) = 0;
};

// The notifier in use: the libnotify one unless another was set. Setting an
// empty pointer puts the libnotify one back.
std::shared_ptr<Notifier> current_notifier();
void set_notifier(std::shared_ptr<Notifier> notifier);

std::shared_ptr<Notifier> make_libnotify_notifier();

// Ends the libnotify notifier's loop: every notification still shown or
// queued is answered "the program is ending", and its thread is joined.
// A notification service that does not answer holds it no longer than
// `limit`: false then, and the thread is left to end on its own once the
// call it is in returns (a later end joins it). Until it has ended, new
// notifications fail at once; after that the next one starts it again.
bool end_desktop_notifications(std::chrono::milliseconds limit);

// The file name of the running executable (its icon name), or "" when unknown.
std::string running_executable_name();

}  // namespace mcp_server
