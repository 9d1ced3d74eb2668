/*
 * Checks event inserts, paged reads and the cutting of long content at UTF-8 boundaries. Rows go
 * in through the insert call, or through raw SQL where a test needs fixed ids, times or odd
 * metadata, and come back through the fixture's page helper.
 */
#include "db/timeline.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tasks/task_fixture.hpp"

namespace {

using common::Json;

class Timeline : public task_test::TaskDb {
 protected:
  // Records a failed query as a test failure and returns a default page, so callers don't read an
  // error as a value.
  db::TimelinePage page(std::uint64_t limit, std::uint64_t offset = 0) {
    auto r = db::get_recent_timeline_events_page(db(), limit, offset);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : db::TimelinePage{};
  }
};

TEST(TimelineCut, CutsAtTheLastCharacterBoundaryAtOrBelowTheLimit) {
  const std::string ascii500(500, 'a');
  const std::string umlauts = std::string(499, 'a') + "\xC3\xA4";  // byte 500 inside "ä"
  struct Case {
    std::string text;
    std::optional<std::size_t> kept;
  };
  // No value means the text fits: 500 bytes stay whole, 501 are cut. In the last case offsets 499
  // and 500 both lie inside the euro sign, so the cut falls back to 498.
  const Case cases[] = {{ascii500, std::nullopt}, {ascii500 + "b", 500}, {umlauts, 499}, {umlauts + "x", 499},
                        {std::string(498, 'a') + "\xE2\x82\xAC", 498}};  // "€" over bytes 498-500
  for (const Case& c : cases) {
    auto cut = db::cut_at_char_boundary(c.text, 500);
    ASSERT_EQ(cut.has_value(), c.kept.has_value()) << c.text.size();
    if (cut) {
      EXPECT_EQ(cut->size(), *c.kept);
    }
  }
}

TEST_F(Timeline, InsertKeepsTheAgentAsPassedAndRefusesUnknownTypes) {
  auto with_agent = db::insert_timeline_event(db(), "Daily_Log", "wrote", std::string(" agent-a "));
  ASSERT_TRUE(with_agent.ok());
  EXPECT_EQ(with_agent->created_at, one("SELECT created_at FROM timeline_events"));
  ASSERT_TRUE(db::insert_timeline_event(db(), "Note", "n", std::string(" \t ")).ok());
  for (const char* type : {"note", "Reminder"}) EXPECT_FALSE(db::insert_timeline_event(db(), type, "x").ok()) << type;
  // Daily_Log sorts before Note. Blanks around a name are kept, but an agent of whitespace alone
  // leaves metadata NULL.
  EXPECT_EQ(rows("SELECT COALESCE(metadata, 'NULL') FROM timeline_events ORDER BY event_type"),
            (std::vector<std::string>{"{\"agent\":\" agent-a \"}", "NULL"}));
  const db::TimelinePage listed = page(10);
  EXPECT_EQ(listed.total, 2u);
  for (const auto& event : listed.events) {
    if (event["type"] == "Note") {
      EXPECT_FALSE(event.contains("agent"));
    } else {
      EXPECT_EQ(event["agent"], " agent-a ");
    }
  }
}

TEST_F(Timeline, PageObjectsOrderAndCut) {
  // b goes in before a at the same time, so insertion order can't explain the result. A numeric
  // agent or metadata that isn't JSON costs the event its agent key, not the page.
  exec("INSERT INTO timeline_events (event_id, entity_id, event_type, content, metadata, created_at) VALUES "
       "('b', 'profile-default', 'File_Added', '" + std::string(501, 'x') + "', '{\"agent\":7}', '2026-12-19 10:00:00'),"
       "('a', 'profile-default', 'Note', 'short', 'not json', '2026-12-19 10:00:00'),"
       "('c', NULL, 'Note', NULL, NULL, '2026-12-19 11:00:00')");
  const db::TimelinePage listed = page(10);
  ASSERT_EQ(listed.events.size(), 3u);
  EXPECT_EQ(task_test::keys_of(listed.events[0]), (std::vector<std::string>{"id", "type", "timestamp"}));
  EXPECT_EQ(listed.events[1]["id"], "a");  // same second: ascending ids
  EXPECT_EQ(task_test::keys_of(listed.events[1]),
            (std::vector<std::string>{"id", "entity_id", "type", "content", "timestamp"}));
  EXPECT_EQ(task_test::keys_of(listed.events[2]),
            (std::vector<std::string>{"id", "entity_id", "type", "content", "content_truncated", "timestamp"}));
  EXPECT_EQ(listed.events[2]["content"], std::string(500, 'x') + "...");

  EXPECT_TRUE(page(0).events.empty());
  EXPECT_EQ(page(0).total, 3u);
  EXPECT_TRUE(page(10, 3).events.empty());
  EXPECT_EQ(page(1, 1).events[0]["id"], "a");
  // 2^64 - 1 exceeds SQLite's signed 64-bit range; wrapped to -1 it would mean no limit, hence the
  // refusal.
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  auto refused = db::get_recent_timeline_events_page(db(), kHuge, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), db::DbError::Kind::Query);
}

TEST_F(Timeline, InsertFailsWhileTheProfileEntityIsMissing) {
  // An insert that names no entity still refers to this row, so the foreign key rejects it.
  exec("DELETE FROM entities WHERE entity_id = 'profile-default'");
  auto r = db::insert_timeline_event(db(), "Note", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("FOREIGN KEY"), std::string::npos) << r.error().text();
}

}  // namespace
