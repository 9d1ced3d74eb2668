/*
 * Runs the recurrence maintenance against fake hooks and, in the last test, against a real
 * encrypted database. The start command claims a slot for the database path and leaves a thread
 * behind that makes passes: each pass lists the templates, then extends them one by one. The tests
 * read what happened from the fake backend's event list, from captured stderr or from the tasks
 * table. As the passes run on other threads, the tests poll up to a deadline before they check
 * results.
 */
#include "app/recurrence_maintenance.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/backend_hooks.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "fake_backend.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Starts the command twice for one path and once for another spelling of it, then counts the
// passes made for each path.
TEST(RecurrenceMaintenance, OneThreadPerExactDatabasePath) {
  app_test::FakeBackend fake;
  app::Application app;
  app.hooks = fake.hooks();
  // insert(...).second is true only for the first claim of a path. The set and mutex sit behind
  // shared pointers because a std::function must be copyable, and they belong to this test alone.
  app.hooks.claim_recurrence_maintenance_slot = [claimed = std::make_shared<std::set<std::string>>(),
                                                 m = std::make_shared<std::mutex>()](const std::string& db) {
    std::lock_guard<std::mutex> lock(*m);
    return claimed->insert(db).second;
  };
  app.hooks.list_recurrence_templates = [fake](const std::string& db) -> db::DbResult<std::vector<std::string>> {
    // The hook holds a copy of fake, yet the test reads these events through its own object, so
    // the copies have to share one record.
    fake.record("pass:" + db);
    return std::vector<std::string>{};
  };
  app.context = app::make_app_context({"/data/memory.db", "/vault", 3001});

  EXPECT_EQ(app::start_recurrence_maintenance(app).value(), "Recurrence maintenance started");
  EXPECT_EQ(app::start_recurrence_maintenance(app).value(), "Recurrence maintenance already running");
  // The same file under another spelling is another path.
  (*app.context->lock())->db_path = "/data/memory.db/";
  EXPECT_EQ(app::start_recurrence_maintenance(app).value(), "Recurrence maintenance started");

  ASSERT_TRUE(fake.wait_for("pass:/data/memory.db/"));
  ASSERT_TRUE(fake.wait_for("pass:/data/memory.db"));
  // Gives a wrong second pass, or a second thread on the same path, time to show up before the
  // counts are taken.
  std::this_thread::sleep_for(100ms);
  // Each thread made its first pass at once and then waits: one pass each.
  auto events = fake.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "pass:/data/memory.db"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "pass:/data/memory.db/"), 1);
}

TEST(RecurrenceMaintenance, PoisonedContextFailsTheCommand) {
  app::Application app;
  app.hooks = app_test::FakeBackend().hooks();
  app.context = app::make_app_context({});
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the context's
    // lock.
    auto guard = app.context->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto reply = app::start_recurrence_maintenance(app);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "poisoned lock: another task failed inside");
}

// Passes 1 and 3 each try t1, t2 and t3, with t2 failing, while pass 2 fails at the listing and
// extends nothing. The first six events therefore come from two passes with a failed one between
// them.
TEST(RecurrenceMaintenance, AFailingTemplateDoesNotStopTheOthersOrLaterPasses) {
  app_test::FakeBackend fake;
  app::BackendHooks hooks = fake.hooks();
  auto passes = std::make_shared<std::atomic<int>>(0);
  hooks.list_recurrence_templates = [passes](const std::string&) -> db::DbResult<std::vector<std::string>> {
    if (++*passes == 2) return common::Err(db::DbError::connection("Cannot open database"));
    return std::vector<std::string>{"t1", "t2", "t3"};
  };
  hooks.generate_recurrence_instances = [fake](const std::string&,
                                               const std::string& id) -> db::DbResult<std::vector<common::Json>> {
    fake.record("extend:" + id);
    // The event is recorded before the error is returned, so t2 shows in the list although it
    // fails.
    if (id == "t2") return common::Err(db::DbError::query("bad RRULE"));
    return std::vector<common::Json>{};
  };

  testing::internal::CaptureStderr();
  {
    // The inner scope ends the loop before stderr is read back, so both error lines are complete
    // and no thread still writes to the capture.
    std::jthread loop([&](std::stop_token stop) { app::run_recurrence_maintenance("/db", hooks, 20ms, stop); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fake.events().size() < 6 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }  // stop requested and joined
  const std::string err = testing::internal::GetCapturedStderr();

  auto events = fake.events();
  // Guards the range below, which would run past the end if the deadline passed first.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
            (std::vector<std::string>{"extend:t1", "extend:t2", "extend:t3", "extend:t1", "extend:t2", "extend:t3"}));
  EXPECT_NE(err.find("[Vellumark] Failed to extend recurrence template t2: Query execution failed: bad RRULE\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Vellumark] Failed to list recurrence templates: Database connection failed: Cannot open "
                     "database\n"),
            std::string::npos)
      << err;
}

// The build's own hooks reach the real recurring tasks: a weekly template
// anchored years back gets its coming weeks as tasks on the first pass.
TEST(RecurrenceMaintenance, FirstPassExtendsRealTemplates) {
  test_support::TempVault vault;
  ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  auto count_instances = [&] {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    auto stmt = conn->prepare("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id = 'tpl'");
    // Returns -1 when no row or no number can be read, which the polling below takes as "not yet".
    return stmt->step().value_or(false) ? stmt->int64(0).value_or(0) : -1;
  };
  {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    ASSERT_TRUE(conn->execute("INSERT INTO tasks (id, title, status, start_at, recurrence_rule, linked_outcome_ids) "
                              "VALUES ('tpl', 'Review', 'Active', '2020-01-06 09:00', 'FREQ=WEEKLY', '[]')")
                    .ok());
  }
  const app::BackendHooks hooks = app::standin_backend_hooks();
  {
    // With an hour between passes, the tasks counted come from the first one. Leaving the scope
    // also needs the stop request to break that long wait, or the join would hold the test for an
    // hour.
    std::jthread loop([&](std::stop_token stop) {
      app::run_recurrence_maintenance(vault.db_path(), hooks, std::chrono::hours(1), stop);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_instances() < 12 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  const auto made = count_instances();
  EXPECT_GE(made, 12);
  // The upper bound shows that the years since the 2020 start were not filled in, which at one
  // task a week would make hundreds.
  EXPECT_LE(made, 13);
}

}  // namespace
