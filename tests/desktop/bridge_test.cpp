/*
 * Checks how the bridge turns a command name and a JSON object into one answer, either resolved or
 * rejected. The command table gives each name its argument rules and run mode; the bridge decodes
 * by those rules and then calls the body the host has under that name. Most decoding cases use a
 * body that echoes its arguments, while the others supply bodies that throw, wait or note their
 * thread, or none at all. Inline rows run on the caller's thread and task rows on the host's
 * runtime, so answers are collected through a responder that can be waited on. The decoder of the
 * task form is also tested by itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "bridge_test_support.hpp"
#include "desktop/bridge.hpp"
#include "desktop/task_form.hpp"

using common::Json;
using desktop::Args;
using desktop::Bridge;
using desktop::CallEnv;
using desktop::Reply;
using namespace desktop_test;

namespace {

// A body that answers its decoded arguments, so the cases see what decoding
// made of the object.
Reply echo(const Args& args, const CallEnv& env) {
  // The row is looked up by the name of the call in hand, so this one body can serve the whole
  // table. It is reached only for names the bridge has found there, hence no null check.
  const desktop::Row* row = desktop::find_row(env.command);
  Json out = Json::object();
  for (const auto& rule : row->args) {
    // An optional argument that is absent or null is "not given": {"status":null} and {} echo the
    // same. The typed getters below are called only for keys that were given.
    if (!args.given(rule.key)) {
      out[std::string(rule.key)] = "<not given>";
      continue;
    }
    switch (rule.kind) {
      case desktop::ArgKind::Text: out[std::string(rule.key)] = args.text(rule.key); break;
      case desktop::ArgKind::Boolean: out[std::string(rule.key)] = args.boolean(rule.key); break;
      case desktop::ArgKind::Port: out[std::string(rule.key)] = args.port(rule.key); break;
      case desktop::ArgKind::Count:
      case desktop::ArgKind::Count64: out[std::string(rule.key)] = args.count(rule.key); break;
      case desktop::ArgKind::TextList: out[std::string(rule.key)] = args.texts(rule.key); break;
      // The array shows that a null was passed on as a value: {"input":null} comes out as [null],
      // not as "<not given>".
      case desktop::ArgKind::JsonValue: out[std::string(rule.key)] = Json::array({args.json(rule.key)}); break;
      // Three fields are enough to show that the form arrived; an absent description is echoed as
      // null. The remaining fields are checked in the TaskForm test.
      case desktop::ArgKind::TaskForm: {
        const auto& form = args.task_form(rule.key);
        out[std::string(rule.key)] = {{"title", form.title},
                                      {"description", form.description ? Json(*form.description) : Json()},
                                      {"allDay", form.all_day}};
        break;
      }
    }
  }
  return out;
}

// Gives every row of the table the echo body. The host has to be filled first, because the bridge
// takes it over by move.
Bridge echo_bridge() {
  desktop::Host host = test_host();
  for (const auto& row : desktop::command_table()) host.bodies[std::string(row.name)] = echo;
  return Bridge(std::move(host));
}

TEST(Bridge, TableHasEveryCommandOnceWithEighteenInline) {
  const auto& table = desktop::command_table();
  EXPECT_EQ(table.size(), 96u);
  std::set<std::string_view> names;
  int inline_rows = 0;
  for (const auto& row : table) {
    // The insert reports false for a name already in the set, which catches a duplicate row that
    // the size check alone would let pass.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (row.mode == desktop::RunMode::Inline) ++inline_rows;
  }
  EXPECT_EQ(inline_rows, 18);
}

struct Case {
  const char* name;
  const char* args;
  bool resolved;
  const char* answer;  // the resolved JSON, or the rejection text
};

// Names must match exactly, so a capital or a trailing space makes a command unknown. Arguments of
// null are treated as an empty object, and keys without a rule are ignored. With several faults
// the first in the row's order is told: update_task without taskId names that key, and
// backup_database with {} names destPath.
TEST(Bridge, DecodesEveryKindAndRejectsWithExactTexts) {
  // The numbers sit at the edges of their types: 18446744073709551615 is 2^64 - 1 and must come
  // back digit for digit, -1 and 2.5 are no u64, and for a port 65535 passes while 70000 does not
  // fit in u16.
  const Case cases[] = {
      {"Init_database", R"({"dbPath":"x"})", false, "command Init_database not found"},
      {"init_database ", R"({"dbPath":"x"})", false, "command init_database  not found"},
      {"init_database", R"({})", false,
       "invalid args `dbPath` for command `init_database`: command init_database missing required key dbPath"},
      {"init_database", R"(null)", false,
       "invalid args `dbPath` for command `init_database`: command init_database missing required key dbPath"},
      {"init_database", R"({"dbPath":null})", false,
       "invalid args `dbPath` for command `init_database`: invalid type: null, expected a string"},
      {"init_database", R"({"dbPath":"/a b","extra":1})", true, R"({"dbPath":"/a b"})"},
      {"get_tasks", R"({})", true, R"({"status":"<not given>","offset":"<not given>","limit":"<not given>"})"},
      {"get_tasks", R"({"status":null})", true,
       R"({"status":"<not given>","offset":"<not given>","limit":"<not given>"})"},
      {"get_tasks", R"({"offset":18446744073709551615,"limit":0})", true,
       R"({"status":"<not given>","offset":18446744073709551615,"limit":0})"},
      {"list_chat_messages", R"({})", false,
       "invalid args `limit` for command `list_chat_messages`: command list_chat_messages missing required key limit"},
      {"list_chat_messages", R"({"limit":-1})", false,
       "invalid args `limit` for command `list_chat_messages`: invalid value: integer `-1`, expected u64"},
      {"list_chat_messages", R"({"limit":2.5})", false,
       "invalid args `limit` for command `list_chat_messages`: invalid type: floating point `2.5`, expected u64"},
      {"set_mcp_port", R"({"port":70000})", false,
       "invalid args `port` for command `set_mcp_port`: invalid value: integer `70000`, expected u16"},
      {"set_mcp_port", R"({"port":65535,"persist":false})", true, R"({"port":65535,"persist":false})"},
      {"start_mcp_server", R"({"persist":"yes"})", false,
       "invalid args `persist` for command `start_mcp_server`: invalid type: string \"yes\", expected a boolean"},
      {"backup_database", R"({})", false,
       "invalid args `destPath` for command `backup_database`: command backup_database missing required key destPath"},
      {"save_job_posting", R"({"input":null})", true, R"({"input":[null]})"},
      {"save_job_posting", R"({})", false,
       "invalid args `input` for command `save_job_posting`: command save_job_posting missing required key input"},
      {"delete_fact", R"({"id":"f1","other":[1]})", true, R"({"id":"f1"})"},
      {"get_chat_receipts", R"({"messageIds":["a","b"]})", true, R"({"messageIds":["a","b"]})"},
      {"get_chat_receipts", R"({"messageIds":["a",1]})", false,
       "invalid args `messageIds` for command `get_chat_receipts`: invalid type: integer `1`, expected a string"},
      {"get_chat_receipts", R"({"messageIds":"a"})", false,
       "invalid args `messageIds` for command `get_chat_receipts`: invalid type: string \"a\", expected a sequence"},
      {"confirm_fact", R"({"id":"f","fields":null,"tags":null})", true,
       R"({"id":"f","statement":"<not given>","fields":"<not given>","tags":"<not given>"})"},
      {"get_duplicate_report", R"({"hashBudgetMb":5})", true, R"({"hashBudgetMb":5})"},
      {"create_task", R"({"input":{"title":"t"}})", true, R"({"input":{"title":"t","description":null,"allDay":false}})"},
      {"create_task", R"({"input":[]})", false,
       "invalid args `input` for command `create_task`: invalid type: sequence, expected struct TaskFieldsInput"},
      {"update_task", R"({"input":{"title":"t"}})", false,
       "invalid args `taskId` for command `update_task`: command update_task missing required key taskId"},
      {"update_task", R"({"taskId":"k","input":{"allDay":null,"title":"t"}})", false,
       "invalid args `input` for command `update_task`: invalid type: null, expected a boolean"},
      {"get_mcp_server_status", R"({})", true, R"({})"},
      {"probe_mcp_health", R"({"port":4100})", true, R"({"port":4100})"},
  };
  const Bridge bridge = echo_bridge();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Outcome outcome = call(bridge, c.name, Json::parse(c.args));
    // Checked for both outcomes: a call must be answered once, neither left open nor answered
    // twice.
    EXPECT_EQ(outcome.answers, 1);
    if (c.resolved) {
      EXPECT_TRUE(outcome.resolved) << outcome.value.dump();
      // A resolved answer is compared as parsed JSON, a rejection as plain text.
      EXPECT_EQ(outcome.value, Json::parse(c.answer));
    } else {
      EXPECT_EQ(rejection(outcome), c.answer);
    }
  }
}

// The test host has no bodies at all, so this null comes from the bridge's side and not from a
// registered body.
TEST(Bridge, DebugSeedConfigIsAlwaysNull) {
  const Bridge bridge(test_host());
  Outcome outcome = call(bridge, "get_debug_seed_config", Json::object());
  EXPECT_TRUE(outcome.resolved);
  EXPECT_TRUE(outcome.value.is_null());
}

// A name that is in the table but has no body gets a text of its own, different from the "not
// found" of an unknown name.
TEST(Bridge, RowWithoutBodySaysNotAvailable) {
  const Bridge bridge(test_host());
  EXPECT_EQ(rejection(call(bridge, "get_mcp_tools_list", Json::object())),
            "'get_mcp_tools_list' is not available in this version yet");
  EXPECT_EQ(rejection(call(bridge, "start_recurrence_maintenance", Json::object())),
            "'start_recurrence_maintenance' is not available in this version yet");
}

// Whatever a body throws must end in a rejection, or the caller would wait for good. A
// std::exception has its message quoted; the thrown 7 has none, so that text just names the
// command.
TEST(Bridge, ThrowingBodyIsRejectedNotLeftHanging) {
  desktop::Host host = test_host();
  host.bodies["list_facts"] = [](const Args&, const CallEnv&) -> Reply { throw std::runtime_error("boom"); };
  host.bodies["open_external_url"] = [](const Args&, const CallEnv&) -> Reply { throw 7; };
  const Bridge bridge(std::move(host));
  std::string task_text = rejection(call(bridge, "list_facts", Json::object()));
  // The middle of the text is left open, and only its start and end are compared.
  EXPECT_TRUE(task_text.starts_with("task ")) << task_text;
  EXPECT_TRUE(task_text.ends_with(" panicked with message \"boom\"")) << task_text;
  EXPECT_EQ(rejection(call(bridge, "open_external_url", Json{{"url", "https://x"}})),
            "command open_external_url panicked");
}

TEST(Bridge, TaskDroppedByItsRuntimeIsRejectedAsCancelled) {
  // The pool is stopped and joined before the call, so no thread is left to pick the task up. It
  // stays queued until the pool is destroyed, and that destruction has to produce the rejection.
  auto pool = std::make_unique<boost::asio::thread_pool>(1);
  desktop::Host host = test_host();
  host.runtime = pool->get_executor();
  pool->stop();
  pool->join();
  const Bridge bridge(std::move(host));
  FakeResponder responder;
  bridge.invoke("list_facts", Json::object(), {}, responder.responder());
  pool.reset();  // drops the queued task unrun
  // The wait comes after the reset: before it, the task is still queued and there is nothing to
  // answer with.
  std::string text = rejection(responder.wait());
  EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
}

TEST(Bridge, InlineRunsOnCallerAndTasksOffItConcurrently) {
  desktop::Host host = test_host();
  // Each rescan waits until both are in their body: they only finish if the
  // two run at once.
  auto started = std::make_shared<std::atomic<int>>(0);
  // The counter is shared by pointer because the body is copied into the host and runs on pool
  // threads.
  host.bodies["rescan_vault"] = [started](const Args&, const CallEnv&) -> Reply {
    ++*started;
    // The deadline turns a serial runner into a failure instead of a hang: the first body would
    // give up with a count of 1 and answer false.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started->load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json(started->load() >= 2);
  };
  std::thread::id inline_thread;
  host.bodies["open_vault_folder"] = [&](const Args&, const CallEnv&) -> Reply {
    inline_thread = std::this_thread::get_id();
    return Json(nullptr);
  };
  const Bridge bridge(std::move(host));
  FakeResponder first, second;
  // Both calls are sent before either is waited for; waiting for the first straight away would
  // leave it without its partner.
  bridge.invoke("rescan_vault", Json::object(), {}, first.responder());
  bridge.invoke("rescan_vault", Json::object(), {}, second.responder());
  for (const auto* r : {&first, &second}) {
    Outcome outcome = r->wait();
    EXPECT_EQ(outcome.answers, 1);
    EXPECT_EQ(outcome.value, Json(true));
  }

  FakeResponder inline_call;
  bridge.invoke("open_vault_folder", Json::object(), {}, inline_call.responder());
  EXPECT_EQ(inline_call.wait().answers, 1);
  // The id can be read without a lock because the body is expected to have run on this very
  // thread; had it run elsewhere, the ids would differ.
  EXPECT_EQ(inline_thread, std::this_thread::get_id());
}

TEST(TaskForm, DecodesTitleAloneAndRefusesBadKinds) {
  auto title_only = desktop::decode_task_form(Json{{"title", "t"}});
  ASSERT_TRUE(title_only);
  // Comparing with a default form that has just its title set shows that the decoder leaves every
  // absent field at its default.
  desktop::TaskFieldsInput expected;
  expected.title = "t";
  EXPECT_EQ(*title_only, expected);
  // For the optional texts null means the same as absent, an empty title is allowed, and the
  // unknown key "notes" is ignored. The result therefore equals the default form with an empty
  // title.
  auto with_nulls = desktop::decode_task_form(
      Json::parse(R"({"title":"","description":null,"dueDate":null,"priority":null,"category":null,)"
                  R"("startAt":null,"endAt":null,"allDay":false,"location":null,"recurrenceRule":null,"notes":{}})"));
  ASSERT_TRUE(with_nulls);
  expected.title = "";
  EXPECT_EQ(*with_nulls, expected);
  // Decoding checks kinds, not contents: the title keeps its blanks, and "s" and "e" pass as
  // times.
  auto full = desktop::decode_task_form(Json::parse(
      R"({"title":" x ","description":"d","dueDate":"2026-01-02","priority":"high","category":"c",)"
      R"("startAt":"s","endAt":"e","allDay":true,"location":"l","recurrenceRule":"FREQ=DAILY"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, " x ");
  EXPECT_EQ(full->recurrence_rule, "FREQ=DAILY");
  EXPECT_EQ(full->due_date, "2026-01-02");
  EXPECT_TRUE(full->all_day);

  // Unlike the optional texts, allDay may be left out but not be null. A null title and a missing
  // one also get different texts. These are the bare details; the bridge puts the argument and
  // command names in front of them.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"title":"t","allDay":null})", "invalid type: null, expected a boolean"},
      {R"({"title":"t","allDay":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"title":"t","priority":3})", "invalid type: integer `3`, expected a string"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"description":"d"})", "missing field `title`"},
      {R"("t")", "invalid type: string \"t\", expected struct TaskFieldsInput"},
  };
  for (const auto& [input, detail] : refused) {
    auto decoded = desktop::decode_task_form(Json::parse(input));
    ASSERT_FALSE(decoded) << input;
    EXPECT_EQ(decoded.error(), detail) << input;
  }
}

}  // namespace
