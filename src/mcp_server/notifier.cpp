#include "mcp_server/notifier.hpp"

#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <system_error>

#include "common/owned_threads.hpp"

namespace mcp_server {
namespace {

using Answer = common::Result<NotificationAnswer, std::string>;

// One notification on the loop thread, from its show to its first answer.
// Owned by the loop thread; the caller only holds the future.
struct Job {
  DesktopNotification notification;
  std::promise<Answer> promise;
  NotifyNotification* handle = nullptr;
  GMainContext* context = nullptr;
  bool answered = false;
};

// The loop thread and the jobs it holds. The context is made once and
// kept; the thread runs from the first notification until the end, and
// again from the next one after that. `live` is touched on the loop thread
// only; the rest under `mutex`.
struct Loop {
  std::mutex mutex;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool running = false;              // the thread was started and not yet joined
  std::atomic<bool> ending = false;  // the end was asked for: nothing more is shown
  pid_t owner = 0;                   // the process whose thread it is
  std::set<Job*> live;
  common::OwnedThreads thread;
};

Loop& notification_loop() {
  static auto* loop = new Loop();  // never destroyed: a thread left by a bounded end may still use it
  return *loop;
}

constexpr auto kEndAtExit = std::chrono::seconds(3);

gboolean finish_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  notification_loop().live.erase(job);
  if (job->handle) {
    // Nothing may call back into the job once it is gone, whoever still
    // holds the notification.
    g_signal_handlers_disconnect_by_data(job->handle, job);
    notify_notification_clear_actions(job->handle);
    g_object_unref(job->handle);
  }
  delete job;
  return G_SOURCE_REMOVE;
}

// The first answer settles the caller; the notification is let go once the
// signal that brought it has finished.
void answer(Job* job, Answer result) {
  if (job->answered) return;
  job->answered = true;
  job->promise.set_value(std::move(result));
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, finish_job, job, nullptr);
  g_source_attach(idle, job->context);
  g_source_unref(idle);
}

void on_action(NotifyNotification*, char* action, gpointer data) {
  answer(static_cast<Job*>(data), NotificationAnswer{true, action ? action : ""});
}

void on_closed(NotifyNotification*, gpointer data) {
  answer(static_cast<Job*>(data), NotificationAnswer{false, ""});
}

// A service that reads markup in the body would take an agent's name such
// as "<a href=...>" for markup; plain text is sent as it is.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* item = caps; item; item = item->next)
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

std::string escape_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  // Queued before the end: not shown, so the end waits for no more of the
  // notification service than the one call it may be in.
  if (notification_loop().ending.load()) {
    job->promise.set_value(common::Err(std::string("the program is ending")));
    delete job;
    return G_SOURCE_REMOVE;
  }
  // Without a session bus libnotify warns on standard error at every
  // attempt, a line in a service's journal for each agent's request: the
  // missing bus is told once, as this call's failure.
  GError* bus_error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {
    g_object_unref(bus);
  } else {
    std::string message = bus_error && bus_error->message ? bus_error->message : "no session bus";
    if (bus_error) g_error_free(bus_error);
    job->promise.set_value(common::Err(std::move(message)));
    delete job;
    return G_SOURCE_REMOVE;
  }
  notification_loop().live.insert(job);
  if (!notify_is_initted()) {
    std::string app = running_executable_name();
    if (!notify_init(app.empty() ? "rodazavur-adure" : app.c_str())) {
      job->promise.set_value(common::Err(std::string("the notification library could not start")));
      notification_loop().live.erase(job);
      delete job;
      return G_SOURCE_REMOVE;
    }
  }
  const DesktopNotification& n = job->notification;
  std::string body = server_reads_body_markup() ? escape_markup(n.body) : n.body;
  job->handle = notify_notification_new(n.summary.c_str(), body.c_str(), n.icon.empty() ? nullptr : n.icon.c_str());
  if (!n.sound_name.empty())
    notify_notification_set_hint(job->handle, "sound-name", g_variant_new_string(n.sound_name.c_str()));
  for (const auto& [key, label] : n.actions)
    notify_notification_add_action(job->handle, key.c_str(), label.c_str(), on_action, job, nullptr);
  g_signal_connect(job->handle, "closed", G_CALLBACK(on_closed), job);
  GError* error = nullptr;
  if (!notify_notification_show(job->handle, &error)) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    answer(job, common::Err(std::move(message)));
  }
  return G_SOURCE_REMOVE;
}

// On the loop thread, once the jobs let go have been freed.
gboolean quit_loop(gpointer) {
  g_main_loop_quit(notification_loop().loop);
  return G_SOURCE_REMOVE;
}

// On the loop thread: every notification still shown is answered as
// closed, so that no caller waits past the end, and the loop ends.
gboolean end_loop(gpointer) {
  Loop& l = notification_loop();
  const std::set<Job*> live = l.live;
  for (Job* job : live) answer(job, common::Err(std::string("the program is ending")));
  GSource* last = g_idle_source_new();
  g_source_set_priority(last, G_PRIORITY_LOW);
  g_source_set_callback(last, quit_loop, nullptr, nullptr);
  g_source_attach(last, l.context);
  g_source_unref(last);
  return G_SOURCE_REMOVE;
}

// A thread still in a call to a notification service that does not answer
// is left to the exit.
void end_at_exit() { (void)end_desktop_notifications(kEndAtExit); }

// The GLib main loop all notifications of the process live on (the
// library's bus proxy delivers its signals to the context it was made on),
// started if it does not run; null while an end is under way, or in a
// process forked from the one that owns the thread. Under the loop's mutex.
GMainContext* running_loop_context(Loop& l) {
  if (l.owner != 0 && l.owner != ::getpid()) return nullptr;
  if (l.ending.load()) return nullptr;
  if (l.running) return l.context;
  if (!l.context) {
    l.context = g_main_context_new();
    l.loop = g_main_loop_new(l.context, FALSE);
  }
  std::promise<void> running;
  auto started = running.get_future();
  l.thread.start([&l, &running] {
    g_main_context_push_thread_default(l.context);
    running.set_value();
    g_main_loop_run(l.loop);
    g_main_context_pop_thread_default(l.context);
  });
  started.wait();
  l.running = true;
  if (l.owner == 0) std::atexit(end_at_exit);
  l.owner = ::getpid();
  return l.context;
}

class LibnotifyNotifier : public Notifier {
 public:
  Answer show_and_wait(const DesktopNotification& notification) override {
    Loop& l = notification_loop();
    std::future<Answer> answered;
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      GMainContext* context = nullptr;
      try {
        context = running_loop_context(l);
      } catch (const std::system_error& e) {
        return common::Err(std::string("no thread for notifications: ") + e.what());
      }
      if (!context) return common::Err(std::string("the program is ending"));
      auto* job = new Job{notification, {}, nullptr, context, false};
      answered = job->promise.get_future();
      // Queued under the lock, so an end that follows finds it queued.
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_job, job, nullptr);
    }
    return answered.get();
  }
};

struct NotifierSlot {
  std::mutex mutex;
  std::shared_ptr<Notifier> notifier;
};
// Never destroyed: a notification thread still waiting when the process
// exits must not find the slot torn down (and open a desktop notifier then).
NotifierSlot& notifier_slot() {
  static auto* slot = new NotifierSlot();  // lives as long as the process
  return *slot;
}

}  // namespace

bool end_desktop_notifications(std::chrono::milliseconds limit) {
  Loop& l = notification_loop();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.owner != ::getpid() || !l.running) return true;
    // Asked once: a second end waits for the same one.
    if (!l.ending.exchange(true)) g_main_context_invoke_full(l.context, G_PRIORITY_LOW, end_loop, nullptr, nullptr);
  }
  if (l.thread.stop_within(limit) > 0) return false;
  std::lock_guard<std::mutex> lock(l.mutex);
  l.running = false;
  l.ending.store(false);
  return true;
}

std::shared_ptr<Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(); }

std::shared_ptr<Notifier> current_notifier() {
  std::lock_guard<std::mutex> lock(notifier_slot().mutex);
  if (!notifier_slot().notifier) notifier_slot().notifier = make_libnotify_notifier();
  return notifier_slot().notifier;
}

void set_notifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard<std::mutex> lock(notifier_slot().mutex);
  notifier_slot().notifier = std::move(notifier);
}

std::string running_executable_name() {
  char buffer[4096];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return "";
  std::string path(buffer, static_cast<std::size_t>(length));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace mcp_server
