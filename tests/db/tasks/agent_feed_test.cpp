/*
 * Drives the agent event feed as its readers see it: events go in through emit_agent_event or raw
 * SQL, and get_events_since hands them out in pages. Each agent has its own row in
 * agent_event_cursors, and a read both returns the events after that cursor and moves it, so
 * reading changes state and the order of reads in a test matters. In a fresh database the first
 * event has seq 1, which is why expected cursors equal the number of events read so far.
 */
#include "db/tasks/agent_feed.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "task_fixture.hpp"

namespace {

using common::Json;
using std::nullopt;

class AgentFeed : public task_test::TaskDb {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test, so the caller then goes on with
  // fewer events than it asked for.
  void emit(int count) {
    for (int idx = 0; idx < count; ++idx) {
      auto seq = db::emit_agent_event(db(), "task_claimed", std::string("agent-x"), "task-" + std::to_string(idx),
                                      Json{{"task_id", "task-" + std::to_string(idx)}});
      ASSERT_TRUE(seq.ok());
    }
  }
  // Moves the agent's cursor, so two calls with the same arguments give different pages. On
  // failure it returns a null Json, after recording the failure.
  Json read(const std::string& agent, std::int64_t limit) {
    auto page = db::get_events_since(db(), agent, limit);
    EXPECT_TRUE(page.ok()) << page.error().to_string_unredacted();
    return page.ok() ? *page : Json();
  }
};

TEST_F(AgentFeed, PagesThroughTheFeedFromTheAgentsCursor) {
  emit(5);
  struct Step {
    std::size_t returned;
    std::int64_t cursor;
    bool truncated;
  };
  // Five events at two per page give seq 1-2, 3-4, then 5 alone. The third page is not truncated
  // because nothing is left behind it, and the fourth, empty page repeats cursor 5 instead of
  // going back to 0.
  for (const Step& s : {Step{2, 2, true}, Step{2, 4, true}, Step{1, 5, false}, Step{0, 5, false}}) {
    const Json page = read("agent-a", 2);
    EXPECT_EQ(task_test::keys_of(page), (std::vector<std::string>{"events", "cursor", "returned", "truncated"}));
    EXPECT_EQ(page["events"].size(), s.returned);
    EXPECT_EQ(page["returned"], s.returned);
    EXPECT_EQ(page["cursor"], s.cursor);
    EXPECT_EQ(page["truncated"], s.truncated);
  }
  // Another agent starts at the beginning and does not move agent-a.
  EXPECT_EQ(read("agent-b", 50)["returned"], 5);
  EXPECT_EQ(one("SELECT last_seen_seq FROM agent_event_cursors WHERE agent_id = 'agent-a'"), "5");
}

TEST_F(AgentFeed, EventObjectsKeepTheirFieldsAndToleratePayloadText) {
  ASSERT_TRUE(db::emit_agent_event(db(), "custom_kind", nullopt, nullopt, Json::object()).ok());
  // Raw SQL puts in a payload that is not JSON. Such a row must still come back, with a null
  // payload, and not fail the whole page.
  exec("INSERT INTO agent_events (event_type, agent_id, ref_id, payload) VALUES ('message', 'a', 'm1', 'not json')");
  const Json page = read("agent-a", 50);
  ASSERT_EQ(page["events"].size(), 2u);
  const Json& first = page["events"][0];
  EXPECT_EQ(task_test::keys_of(first),
            (std::vector<std::string>{"seq", "event_type", "agent_id", "ref_id", "payload", "created_at"}));
  EXPECT_EQ(first["event_type"], "custom_kind");
  EXPECT_TRUE(first["agent_id"].is_null());
  EXPECT_TRUE(first["ref_id"].is_null());
  EXPECT_EQ(first["payload"], Json::object());
  EXPECT_TRUE(page["events"][1]["payload"].is_null());
}

TEST_F(AgentFeed, ANegativeLimitReadsNothing) {
  emit(2);
  const Json page = read("agent-a", -1);
  EXPECT_EQ(page["returned"], 0);
  EXPECT_EQ(page["cursor"], 0);
  // Nothing is returned and the cursor stays at 0, yet truncated is true because two events are
  // still waiting.
  EXPECT_EQ(page["truncated"], true);
}

TEST_F(AgentFeed, AnEmptyReadKeepsTheCursorAndRefreshesItsTime) {
  emit(1);
  read("agent-a", 50);
  // An old stamp makes the refresh visible without waiting for the clock to move on.
  exec("UPDATE agent_event_cursors SET updated_at = '2000-01-01 00:00:00'");
  const Json page = read("agent-a", 50);
  EXPECT_EQ(page["returned"], 0);
  EXPECT_EQ(page["cursor"], 1);
  EXPECT_EQ(one("SELECT last_seen_seq, updated_at != '2000-01-01 00:00:00' FROM agent_event_cursors"), "1|1");
}

// Before, two reads at once could both hand out the same events, and the
// slower one could set the cursor back.
TEST_F(AgentFeed, ConcurrentReadsOfOneAgentHandOutEachEventOnce) {
  emit(120);
  std::mutex mutex;
  // A multiset keeps repeats: its size of 120 together with 120 distinct values shows that no
  // event was lost and none was handed out twice.
  std::multiset<std::int64_t> seen;
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so the checks below read the shared counters after
    // all readers have stopped.
    std::vector<std::jthread> readers;
    for (int reader_idx = 0; reader_idx < 8; ++reader_idx) {
      readers.emplace_back([&] {
        for (;;) {
          auto page = db::get_events_since(db(), "agent-a", 3);
          if (!page) {
            ++failures;
            return;
          }
          if ((*page)["returned"] == 0) return;
          // Taken after the read, so the database calls still overlap and only the bookkeeping is
          // serialised.
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& event : (*page)["events"]) seen.insert(event["seq"].get<std::int64_t>());
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(seen.size(), 120u);
  EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), 120u);
  EXPECT_EQ(one("SELECT last_seen_seq FROM agent_event_cursors"), "120");
}

}  // namespace
