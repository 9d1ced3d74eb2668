// The libnotify notifier against a private D-Bus session bus (a real
// dbus-daemon child process) on which the test plays the desktop's
// notification service.
#include "mcp_server/notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against this description before they reach on_call. The in-arguments
// of Notify must therefore keep the order and types that on_call unpacks, and the replies must
// match the out-arguments listed here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// What the service was asked to show.
struct Shown {
  // The sound comes from the "sound-name" hint and stays empty when the hint is absent. The
  // actions are the flat D-Bus list, in which each key is followed by its label.
  std::string app_name, icon, summary, body, sound;
  std::vector<std::string> actions;
};

// A notification service on its own thread and main loop. After each Notify
// it answers with the scripted signal, first one about another notification;
// one that never answers keeps the Notify call unanswered until told.
class FakeNotificationService {
 public:
  // Action and Close choose the signal sent after the reply. Never sends neither reply nor signal
  // until answer_held runs.
  enum class Answer { Action, Close, Never };

  // The constructor returns only after the service thread has reported on its bus name, so a test
  // can show a notification straight away. That wait also keeps the local promise, which the
  // thread uses by reference, in scope until the result is in.
  explicit FakeNotificationService(const std::string& address, Answer answer) : answer_(answer) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    EXPECT_TRUE(started.get());
  }
  ~FakeNotificationService() {
    // A call still held is answered first, so that no caller is left waiting on a service that is
    // going away. Then the loop is told to quit, and the join lets run release its objects before
    // the members are destroyed.
    answer_held();
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<Shown> shown() {
    // The test reads this list while the service thread may be appending to it, so it gets a copy
    // made under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }
  // Waits for a Notify call that is being held unanswered.
  bool wait_until_held(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so a Notify that arrived before this call is
    // noticed as well.
    return held_changed_.wait_for(lock, limit, [&] { return held_ != nullptr; });
  }
  // Answers the held Notify call at last (GDBus takes it from any thread).
  void answer_held() {
    GDBusMethodInvocation* held = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taking the pointer out under the lock means each held call is answered once. When a test
      // has already answered it, the destructor's own call finds null and does nothing.
      std::swap(held, held_);
    }
    if (held) g_dbus_method_invocation_return_value(held, g_variant_new("(u)", 7u));
  }

 private:
  void run(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers the calls for a registered object in the context that was the thread default
    // at registration. The push must come before the registration below, or on_call would not run
    // on this thread's loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    // This opens a connection of the service's own, apart from the process-wide one that the
    // client side uses. The message bus flag makes GDBus perform the bus greeting, without which
    // the daemon would accept no further calls.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) {
      ADD_FAILURE() << error->message;
      ready.set_value(false);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationService::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The name is requested only after the object is registered, so a client that finds the name
    // also finds an object behind it.
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    ready.set_value(owned != nullptr);
    if (owned) g_variant_unref(owned);
    // Blocks until the destructor quits the loop. The objects are then released on the thread that
    // made them, and the context is popped before its last reference here goes.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void emit(const char* name, GVariant* args) {
    // The null destination makes this a broadcast, which reaches whoever subscribed to the signal.
    // The floating args are consumed by the call.
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  name, args, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    // The user data is the pointer given at registration. This callback is static because GDBus
    // takes a plain C function.
    auto* self = static_cast<FakeNotificationService*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      // The "^as" format reads the array up to its null entry, so that terminator has to stay
      // last.
      const gchar* caps[] = {"actions", "body", "body-markup", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
      return;
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // The three other methods of the interface have returned by now, so what is left is Notify.
    Shown shown;
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The "&s" strings point into params and are not freed. The iterator and the hints are handed
    // over to this function, which is why both are released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    shown.app_name = app;
    shown.icon = icon;
    shown.summary = summary;
    shown.body = body;
    const gchar* action;
    while (g_variant_iter_next(actions, "&s", &action)) shown.actions.push_back(action);
    g_variant_iter_free(actions);
    const gchar* sound = nullptr;
    // The string found is borrowed from hints, so it is copied before hints is released.
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) shown.sound = sound;
    g_variant_unref(hints);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->shown_.push_back(shown);
      // The invocation is stored and the waiter woken under the same lock that wait_until_held
      // uses. Returning without a reply leaves the client's call pending while this loop keeps
      // running.
      if (self->answer_ == Answer::Never) {
        self->held_ = invocation;
        self->held_changed_.notify_all();
        return;
      }
    }
    // The ids follow the number of notifications received: the first gets 41, the second 42. The
    // lock above must be released by here, because shown() takes the same non-recursive mutex.
    const guint32 id = 40 + static_cast<guint32>(self->shown().size());
    // The reply goes out before the signals, so the client can learn its id before a signal
    // mentions it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    // Another notification's signals come first and must be passed over.
    self->emit("ActionInvoked", g_variant_new("(us)", id + 100, "default"));
    // For id 41 the stray signals carry 141. A notifier that ignored the id would take the stray
    // ActionInvoked as its answer even when the script says Close.
    self->emit("NotificationClosed", g_variant_new("(uu)", id + 100, 2u));
    // Never has already returned above, so the other branch stands for Close alone.
    if (self->answer_ == Answer::Action)
      self->emit("ActionInvoked", g_variant_new("(us)", id, "default"));
    else
      self->emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
  }

  Answer answer_;
  std::thread thread_;
  // The context, the loop and the connection are made and released by run on the service thread.
  // The destructor touches only the loop, to quit it.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mutex_;
  std::vector<Shown> shown_;
  // Guarded by mutex_, and non-null only between the arrival of a held Notify and answer_held.
  GDBusMethodInvocation* held_ = nullptr;
  std::condition_variable held_changed_;
};

// A private session bus: dbus-daemon as a child process, its address in
// DBUS_SESSION_BUS_ADDRESS for the life of the fixture.
class PrivateSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // libnotify's initialisation is process-wide, while each fixture starts a bus of its own. A
    // test that finds the library initialised is skipped, so each test needs its own process to be
    // sure to run. The skip leaves pid_ at -1.
    if (notify_is_initted()) GTEST_SKIP() << "the notification library already met another bus in this process";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The daemon prints its address on descriptor 1, which is made the write end of the pipe
      // here.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             static_cast<char*>(nullptr));
      // Reached only if the exec fails. _exit ends the child without running the exit handlers
      // copied from the test process.
      _exit(127);
    }
    // The parent must drop its own write end. Otherwise the read loop would never see end of file
    // when the child dies without printing an address, and would block.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    ASSERT_FALSE(line.empty()) << "dbus-daemon gave no address";
    address_ = line;
    // The variable has to be set before g_bus_get_sync below, which takes the session bus address
    // from it.
    bus_env_ = std::make_unique<test_support::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
    // The process's session bus connection (the one the library uses) would
    // end the process when the bus goes away at tear-down; it is held for
    // the rest of the process so that it stays this very connection.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  void TearDown() override {
    // The check matters when set-up was skipped or the fork failed: kill with -1 would signal
    // every process the user may signal. The waitpid reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  static mcp_server::DesktopNotification sample() {
    mcp_server::DesktopNotification n;
    n.summary = "Agent requesting access";
    // The body carries tags, an ampersand and quotes, so that the escaping shows in what the
    // service receives.
    n.body = "\"<b>x</b> & co\" wants profile access. Click to review.";
    n.icon = "mcp_server_tests";
    n.sound_name = "message-new-instant";
    n.actions = {{"default", "Review"}};
    return n;
  }

  pid_t pid_ = -1;
  std::string address_;
  std::unique_ptr<test_support::ScopedEnv> bus_env_;
};

TEST_F(PrivateSessionBus, ActionOnTheNotificationIsItsAnswer) {
  FakeNotificationService service(address_, FakeNotificationService::Answer::Action);
  auto notifier = mcp_server::make_libnotify_notifier();
  auto answer = notifier->show_and_wait(sample());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->action_invoked);
  EXPECT_EQ(answer->action_key, "default");
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Agent requesting access");
  // The angle brackets and the ampersand arrive as entities, while the quotes arrive unchanged.
  EXPECT_EQ(shown[0].body, "\"&lt;b&gt;x&lt;/b&gt; &amp; co\" wants profile access. Click to review.");
  EXPECT_EQ(shown[0].icon, "mcp_server_tests");
  EXPECT_EQ(shown[0].sound, "message-new-instant");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Review"}));
  EXPECT_EQ(shown[0].app_name, mcp_server::running_executable_name());
}

TEST_F(PrivateSessionBus, ClosingTheNotificationIsItsAnswer) {
  FakeNotificationService service(address_, FakeNotificationService::Answer::Close);
  auto notifier = mcp_server::make_libnotify_notifier();
  // Both rounds use one notifier and get ids 41 and 42, so the second must be matched by its new
  // id and not by what the first left behind.
  for (int round = 0; round < 2; ++round) {
    auto answer = notifier->show_and_wait(sample());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(answer->action_invoked);
  }
  EXPECT_EQ(service.shown().size(), 2u);
}

TEST_F(PrivateSessionBus, WithoutANotificationServiceShowingFails) {
  // No fake service is started here, so the failure has to come back as an error with a text
  // instead of a wait for an answer.
  auto answer = mcp_server::make_libnotify_notifier()->show_and_wait(sample());
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
}

// The end of the notifications joins the loop's thread (and answers what
// is still shown); the next notification starts the loop again.
TEST_F(PrivateSessionBus, TheEndJoinsTheLoopsThreadAndTheNextNotificationStartsItAgain) {
  FakeNotificationService service(address_, FakeNotificationService::Answer::Close);
  auto notifier = mcp_server::make_libnotify_notifier();
  ASSERT_TRUE(notifier->show_and_wait(sample()).ok());  // the library's own set-up is done
  ASSERT_TRUE(mcp_server::end_desktop_notifications(10s));
  // Counted after one full show and end, so that threads the libraries start once and keep are
  // already in the baseline.
  const std::size_t before = test_support::settled_thread_count();
  for (int round = 0; round < 2; ++round) {
    auto answer = notifier->show_and_wait(sample());
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The loop's thread outlives the answer: the count stays one above the baseline until the end
    // is asked for.
    EXPECT_EQ(test_support::thread_count_reaching(before + 1), before + 1) << "no loop thread of its own";
    EXPECT_TRUE(mcp_server::end_desktop_notifications(10s));
    EXPECT_EQ(test_support::thread_count_reaching(before), before) << "the loop's thread was not joined";
  }
  EXPECT_EQ(service.shown().size(), 3u);
}

// A notification service that takes a notification and never answers holds
// the end no longer than its bound, and nothing new is shown meanwhile;
// once it answers, the waiting caller is told the program is ending and a
// later end joins the loop's thread.
TEST_F(PrivateSessionBus, AServiceThatNeverAnswersHoldsTheEndNoLongerThanItsBound) {
  FakeNotificationService service(address_, FakeNotificationService::Answer::Never);
  const std::size_t before = test_support::settled_thread_count();
  auto notifier = mcp_server::make_libnotify_notifier();
  // show_and_wait blocks, so it needs a thread of its own. The explicit async policy matters,
  // since a deferred call would not start until get().
  auto waiting = std::async(std::launch::async, [&] { return notifier->show_and_wait(sample()); });
  // The end must be asked for while the call is pending. Without this wait it could come before
  // anything was shown and succeed at once.
  ASSERT_TRUE(service.wait_until_held(20s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(mcp_server::end_desktop_notifications(300ms));
  // The margin over the 300 ms bound is wide, so a slow machine does not fail the test while an
  // unbounded wait still does.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  auto refused = notifier->show_and_wait(sample());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the program is ending");
  // Only now can the pending Notify return. The first caller still gets the ending error, although
  // the service has accepted its notification.
  service.answer_held();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "the program is ending");
  EXPECT_TRUE(mcp_server::end_desktop_notifications(10s));
  // The count of one shows that the refused notification never reached the service.
  EXPECT_EQ(service.shown().size(), 1u);
  EXPECT_EQ(test_support::thread_count_reaching(before), before) << "the loop's thread was not joined";
}

}  // namespace
