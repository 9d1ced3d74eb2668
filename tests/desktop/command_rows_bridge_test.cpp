// The rows of the fact, facts file, posting, task, agent, chat, pairing and
// device sync commands reached through the bridge with a fake responder, on
// a real database named by the application context.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge_test_support.hpp"
#include "db/watch_roots.hpp"
#include "desktop/bridge.hpp"
#include "device_sync/service.hpp"
#include "../mcp_server/agent_server_fixture.hpp"
#include "body_fixture.hpp"

namespace {

using common::Json;
using namespace desktop_test;
namespace fs = std::filesystem;

// Names that must each have a row with a body. sync_with_paired_device is left out because the
// test calls it and checks its answer instead.
constexpr const char* kRows[] = {
    "list_facts", "set_agent_fact_domains", "list_fact_domains", "confirm_fact", "resolve_fact_dispute",
    "recategorize_fact", "dismiss_fact_dispute", "reject_fact", "restore_fact", "delete_fact", "facts_file_export",
    "facts_file_preview", "facts_file_apply", "check_generated_document", "list_job_postings", "get_job_posting",
    "save_job_posting", "delete_job_posting", "unlink_posting_document", "append_daily_log", "get_timeline_events",
    "get_tasks", "get_task_context", "create_task", "update_task", "update_task_status", "delete_task",
    "get_agent_ever_connected", "list_agent_scopes", "update_agent_scope", "delete_agent_scope",
    "create_agent_token", "list_agent_tokens", "revoke_agent_token", "list_access_requests",
    "approve_access_request", "deny_access_request", "post_chat_message_as_human", "list_chat_messages",
    "get_chat_receipts", "start_device_pairing", "pair_device", "list_paired_devices", "unpair_device",
    "enable_device_sync", "disable_device_sync", "resume_device_sync_if_enabled", "get_device_sync_status",
    "get_device_sync_root", "set_device_sync_root", "get_device_sync_relays", "set_device_sync_relays"};

// Calls commands by name the way the page does, with the database and vault taken from the host's
// context instead of passed in. A test that changes host_ or its context affects the calls that
// follow.
class CommandRows : public BodyDb {
 protected:
  void SetUp() override {
    BodyDb::SetUp();
    fs::create_directories(vault());
    host_ = test_host({.db_path = db(), .watch_path = vault()});
  }
  std::string vault() const { return (dir() / "vault").string(); }
  // Built anew from host_ for each call, so no bridge outlives a change a test makes to the host.
  desktop::Bridge bridge() const { return desktop::Bridge(host_); }
  // Also checks that the responder was answered exactly once. The checks do not stop the test, so
  // a rejected call returns its error value and the lines after it still run.
  Json resolved(std::string_view name, const Json& args) {
    const Outcome outcome = call(bridge(), name, args, app_);
    EXPECT_TRUE(outcome.resolved) << name << ": " << outcome.value.dump();
    EXPECT_EQ(outcome.answers, 1);
    return outcome.value;
  }
  std::string rejected(std::string_view name, const Json& args) { return rejection(call(bridge(), name, args, app_)); }

  desktop::Host host_;
  agent_server_test::EventLog events_;
  common::AppHandle app_{[this](std::string_view name, const Json& payload) { events_.add(name, payload); }};
  // Keeps the device key in the test's own folder, so the device sync rows never touch a key
  // stored elsewhere.
  test_support::ScopedEnv key_env_{"VELLUMARK_DEVICE_KEY_FILE", (dir() / "device.key").string()};
};

TEST_F(CommandRows, EveryRowHasItsBody) {
  for (const char* name : kRows) {
    const desktop::Row* row = desktop::find_row(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_NE(row->body, nullptr) << name;
  }
  // The sync with one device reaches device sync, which needs its folder first.
  EXPECT_EQ(rejected("sync_with_paired_device", Json{{"deviceId", "x"}}), "no watch root configured yet");
}

// Follows one task from creation to deletion and watches the vault's tasks folder, which the rows
// know only from the context.
TEST_F(CommandRows, TaskRowsWriteTheMirrorIntoTheContextsVault) {
  const Json task = resolved("create_task", Json{{"input", {{"title", "Plan trip"}, {"allDay", true}}}});
  ASSERT_TRUE(task.is_object());
  const std::string id = task["id"].get<std::string>();
  EXPECT_EQ(task["all_day"], true);
  // Counts the folder's entries: one after the create, and zero after the delete below, so the
  // file goes with the task while the folder stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault() + "/tasks"), fs::directory_iterator()), 1);

  // A title of two spaces counts as blank, so the update is refused by the store's own rule.
  EXPECT_EQ(rejected("update_task", Json{{"taskId", id}, {"input", {{"title", "  "}}}}),
            "Query execution failed: A task needs a real title (not blank, and not \"(untitled)\")");
  // A missing key is refused while the arguments are read, with a text naming both key and
  // command. An explicit null, as get_tasks gets for its status below, is accepted.
  EXPECT_EQ(rejected("update_task_status", Json{{"taskId", id}}),
            "invalid args `status` for command `update_task_status`: command update_task_status missing required key "
            "status");
  // A limit of 0 is raised to 1 and the page reports the limit in force, so the one task is still
  // returned.
  const Json page = resolved("get_tasks", Json{{"status", nullptr}, {"limit", 0}});
  EXPECT_EQ(page["limit"], 1);
  EXPECT_EQ(page["tasks"].size(), 1u);
  // Keys the command does not know, such as "extra", are ignored.
  EXPECT_TRUE(resolved("delete_task", Json{{"taskId", id}, {"extra", 1}}).is_null());
  EXPECT_EQ(std::distance(fs::directory_iterator(vault() + "/tasks"), fs::directory_iterator()), 0);
}

// The base folder is placed inside the vault, so a facts file written there would itself be
// watched. The refusal must come from the context's vault and from the database's watch roots,
// each tested alone.
TEST_F(CommandRows, FactsFileRowsListTheDatabasesWatchRootsUnderTheContext) {
  const fs::path base = dir() / "vault" / "config";
  test_support::ScopedEnv base_env("VELLUMARK_CONFIG_DIR", base.string());
  const std::string expected =
      "Query execution failed: The facts file can't be created because its folder is inside your watched vault (" +
      vault() + "): agents could read it through search. Move that watched folder, or remove it from the vault list.";
  // No watch root has been added yet, so this refusal rests on the context's vault path alone.
  EXPECT_EQ(rejected("facts_file_export", Json{{"force", true}}), expected);

  // With the context's vault elsewhere, a disabled root of the database still counts.
  const std::string other = (dir() / "other").string();
  fs::create_directories(other);
  // Moves the context's vault away from the base folder. The export then succeeds, which shows
  // that the refusal further down comes from the database's root alone.
  host_.context->lock().value()->watch_path = other;
  EXPECT_TRUE(resolved("facts_file_export", Json{{"force", false}}).is_object());
  ASSERT_TRUE(db::add_watch_root(db(), vault()).ok());
  {
    // The flag is set directly in the table, and the inner block closes this connection before the
    // next command runs.
    auto conn = db::crypto::open_encrypted(db()).value();
    ASSERT_TRUE(conn.execute_batch("UPDATE watch_roots SET enabled = 0").ok());
  }
  EXPECT_EQ(rejected("facts_file_preview", Json::object()), expected);
}

TEST_F(CommandRows, RowsPassTheirArgumentsAndTheWindowsHandle) {
  const Json posted = resolved("post_chat_message_as_human", Json{{"body", "hi"}, {"replyTo", nullptr}});
  EXPECT_EQ(events_.named("agent-chat-message"), (std::vector<Json>{posted}));
  EXPECT_EQ(resolved("list_chat_messages", Json{{"limit", 5}}).size(), 1u);
  // rfind with position 0 tests for a prefix, so the reason after the colon may be worded freely.
  EXPECT_EQ(rejected("list_chat_messages", Json{{"limit", -1}}).rfind(
                "invalid args `limit` for command `list_chat_messages`: ", 0),
            0u);
  // Domains come back in lower case and sorted, and "*" sorts before letters.
  EXPECT_EQ(resolved("set_agent_fact_domains", Json{{"agentId", "a"}, {"domains", {"Work", "*"}}}),
            Json::array({"*", "work"}));
  EXPECT_EQ(resolved("save_job_posting", Json{{"input", {{"company", "Acme"}, {"title", "Dev"}, {"id", nullptr}}}})
                ["status"],
            "saved");
  // A null input gets past the argument check and fails on the first required field, so the text
  // is the store's and not an "invalid args" one.
  EXPECT_EQ(rejected("save_job_posting", Json{{"input", nullptr}}), "Query execution failed: 'company' is required");
  EXPECT_EQ(resolved("get_device_sync_status", Json::object())["enabled"], false);
  EXPECT_EQ(rejected("pair_device", Json{{"code", ""}}),
            "device sync is not enabled \u2014 call enable_device_sync first");
}

// Each listed row needs the context, so each reports the poisoned lock, disable included. The
// status row does not need it and still resolves.
TEST_F(CommandRows, PoisonedContextRefusesTheRowsButDisableStillStops) {
  try {
    // The guard is destroyed while the exception unwinds the block, and that is what poisons the
    // lock. Releasing it normally would leave the context usable.
    auto guard = host_.context->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  for (const auto& [name, args] : std::vector<std::pair<const char*, Json>>{
           {"list_facts", Json::object()},
           {"facts_file_export", Json{{"force", false}}},
           {"create_task", Json{{"input", {{"title", "x"}}}}},
           {"list_access_requests", Json::object()},
           {"disable_device_sync", Json::object()}})
    EXPECT_EQ(rejected(name, args), "poisoned lock: another task failed inside") << name;
  EXPECT_FALSE(device_sync::is_running());
  EXPECT_EQ(resolved("get_device_sync_status", Json::object())["enabled"], false);
}

}  // namespace
