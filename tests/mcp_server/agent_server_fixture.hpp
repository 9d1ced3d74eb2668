// A real agent server for the dispatcher tests: an encrypted database with
// its schema in a temporary folder, the connector's router with the
// dispatcher on an ephemeral loopback port, the debug log in the test's own
// temporary folder, and stand-ins for what a desktop would show (recorded
// UI events, a notifier and a shell that record what they are asked).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "common/runtime_paths.hpp"
#include "connector_test_support.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "mcp_server/announcements.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/notifier.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_table.hpp"
#include "test_support.hpp"

namespace agent_server_test {

// Runs a shell command (a Node SDK client) and reads what it prints as one
// JSON value; null when it printed none. Its standard error goes to
// `err_file`, shown when it exits with a failure. The server's own console
// lines are kept out of the test output meanwhile.
inline common::Json run_json_client(const std::string& command, const std::filesystem::path& err_file) {
  std::string output;
  {
    test_support::CaptureStdout quiet;
    FILE* child = popen((command + " 2>'" + err_file.string() + "'").c_str(), "r");
    if (!child) return nullptr;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), child)) > 0) output.append(buffer, n);
    EXPECT_EQ(pclose(child), 0) << test_support::read_file(err_file);
  }
  return common::Json::parse(output, nullptr, false);
}

struct Event {
  std::string name;
  common::Json payload;
};

// The UI's side of the application handle.
class EventLog {
 public:
  void add(std::string_view name, const common::Json& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }
  std::vector<Event> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<common::Json> named(const std::string& name) const {
    std::vector<common::Json> out;
    for (const auto& e : all())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Waits (up to 10 s) until `count` events of that name arrived.
  bool wait_for(const std::string& name, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) seen += e.name == name;
      return seen >= count;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A notifier that records each notification and answers as told.
class RecordingNotifier : public mcp_server::Notifier {
 public:
  common::Result<mcp_server::NotificationAnswer, std::string> show_and_wait(
      const mcp_server::DesktopNotification& n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(n);
    changed_.notify_all();
    if (fail_with) return common::Err(*fail_with);
    return answer;
  }
  std::vector<mcp_server::DesktopNotification> shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= count; });
  }
  mcp_server::NotificationAnswer answer{false, ""};
  std::optional<std::string> fail_with;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<mcp_server::DesktopNotification> shown_;
};

class RecordingShell : public mcp_server::DesktopShell {
 public:
  void set_tray_tooltip(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tooltips_.push_back(text);
  }
  bool present_main_window() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++presented_;
    return true;
  }
  std::vector<std::string> tooltips() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tooltips_;
  }
  int presented() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presented_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tooltips_;
  int presented_ = 0;
};

// One open event stream as the dispatcher sees it.
class RecordingStream : public mcp_server::SseSender {
 public:
  bool send(std::string event, std::string data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    events_.push_back({std::move(event), std::move(data)});
    return true;
  }
  bool is_closed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::pair<std::string, std::string>> events_;
};

class AgentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      test_support::CaptureStdout quiet;
      auto r = db::initialize_schema(vault_.db_path());
      ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
    }
    // The dispatcher prefers the process's runtime paths to the state's; a
    // connector started by an earlier test in this process may have left
    // them naming its own, since removed, database.
    common::set_runtime_paths(vault_.db_path(), vault_.dir().str());
    auto events = events_;
    state_ = mcp_server::McpState::create(
        vault_.db_path(), vault_.dir().str(),
        common::AppHandle([events](std::string_view name, const common::Json& payload) { events->add(name, payload); }));
    mcp_server::set_notifier(notifier_);
    mcp_server::set_desktop_shell(shell_);
    mcp_server::install_message_dispatcher();
    clear_streams();
  }
  void TearDown() override {
    server_.reset();
    mcp_server::set_message_dispatcher({});
    mcp_server::set_tool_table({});
    mcp_server::set_desktop_shell({});
    clear_streams();
  }
  static void clear_streams() {
    auto sessions = mcp_server::shared_sse_sessions();
    std::lock_guard<std::mutex> lock(sessions->mutex);
    sessions->streams.clear();
  }

  const std::string& db() const { return db_path_; }
  unsigned short port() {
    if (!server_)
      server_ = std::make_unique<connector_test::RunningServer>(mcp_server::build_connector_router(state_),
                                                                connector_test::kLocal);
    return server_->port();
  }
  connector_test::HttpReply post(const std::string& body, const connector_test::HeaderList& headers = {},
                                 const std::string& target = "/mcp") {
    return connector_test::post(port(), target, body, headers);
  }
  // A JSON-RPC request with the given method, params and id 1.
  static std::string request(const std::string& method, const common::Json& params = nullptr, int id = 1) {
    common::Json msg = common::Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    if (!params.is_null()) msg["params"] = params;
    return msg.dump();
  }
  void grant(const std::string& agent, bool profile, bool communication, bool full_rw) {
    ASSERT_TRUE(db::update_agent_scope(db(), agent, profile, communication, full_rw).ok());
  }
  std::string token_for(const std::string& agent) {
    auto token = db::create_agent_token(db(), agent, std::nullopt);
    EXPECT_TRUE(token.ok());
    return token.ok() ? token.value() : "";
  }
  std::shared_ptr<RecordingStream> open_stream(const std::string& session_id) {
    auto stream = std::make_shared<RecordingStream>();
    std::lock_guard<std::mutex> lock(state_.sse_sessions->mutex);
    state_.sse_sessions->streams[session_id] = stream;
    return stream;
  }
  // Stores the chunks of one indexed file, in reading order.
  void add_chunks(const std::string& source_file, const std::vector<std::string>& contents,
                  const std::string& created_at = "2026-01-01 10:00:00") {
    auto conn = db::crypto::open_encrypted(db());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch("BEGIN").ok());
    for (std::size_t idx = 0; idx < contents.size(); ++idx) {
      auto r = conn->execute(
          "INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES (?, ?, ?, ?)",
          source_file + "#" + std::to_string(idx), contents[idx], source_file, created_at);
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
    ASSERT_TRUE(conn->execute_batch("COMMIT").ok());
  }
  std::string debug_log() { return test_support::read_file(tmp_.path() / "vellumark_mcp_debug.log"); }
  // A tool table whose one tool answers with a JSON success naming its caller.
  static void register_echo_tool(const std::string& name) {
    auto table = std::make_shared<mcp_server::ToolTable>();
    table->tools = common::Json::array({common::Json{{"name", name}}});
    table->handlers[name] = [](const mcp_server::McpState&, const std::string& agent, const std::string& ip,
                               common::Json arguments, common::Json id) {
      common::Json value = common::Json::object();
      value["agent"] = agent;
      value["ip"] = ip;
      value["arguments"] = std::move(arguments);
      return mcp_server::mcp_json_success(id, value);
    };
    mcp_server::set_tool_table(table);
  }

  test_support::TempVault vault_;
  std::string db_path_ = vault_.db_path();
  test_support::TempDir tmp_;
  test_support::ScopedEnv tmpdir_env_{"TMPDIR", tmp_.str()};
  test_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", tmp_.str()};
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  mcp_server::McpState state_;
  std::unique_ptr<connector_test::RunningServer> server_;
};

}  // namespace agent_server_test
