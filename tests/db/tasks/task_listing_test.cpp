/*
 * Checks the paged task list and the text search against five fixed rows. The rows share due dates
 * and creation times on purpose, so that each sorting rule decides at least one position. Both
 * helpers return the page object, and ids reduces it to the task ids in page order, so one
 * comparison covers filter, order and paging.
 */
#include "db/tasks/task_listing.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "task_fixture.hpp"

namespace {

using common::Json;

class TaskListing : public task_test::TaskDb {
 protected:
  void SetUp() override {
    // The base set-up must run first, since exec needs its database.
    TaskDb::SetUp();
    // id, status, due date, created_at, title, description
    exec(R"(INSERT INTO tasks (id, title, description, status, due_date, created_at) VALUES
      ('t1', 'Quarterly Report', NULL, 'Active', '2026-03-01', '2026-01-01 10:00:00'),
      ('t2', 'Ärger mit dem Vermieter', 'Brief schreiben', 'Active', '2026-03-01', '2026-01-02 10:00:00'),
      ('t3', 'Buy milk', 'at the REPORT shop', 'Completed', NULL, '2026-01-01 09:00:00'),
      ('t0', 'Zzz', NULL, 'Active', '2026-03-01', '2026-01-02 10:00:00'),
      ('t4', 'Holiday', '100% relaxed', 'Blocked', '2026-02-01', '2026-01-03 10:00:00'))");
  }
  std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& t : page["tasks"]) out.push_back(t["id"]);
    return out;
  }
  Json list(const std::optional<std::string>& status, std::uint64_t limit = 100, std::uint64_t offset = 0) {
    auto page = db::list_tasks_page(db(), status, limit, offset);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // touched on a good page.
    EXPECT_TRUE(page.ok()) << page.error().to_string_unredacted();
    return page.ok() ? *page : Json();
  }
  Json search(const std::string& query, std::uint64_t limit = 100, std::uint64_t offset = 0) {
    auto page = db::search_tasks_page(db(), query, limit, offset);
    EXPECT_TRUE(page.ok()) << page.error().to_string_unredacted();
    return page.ok() ? *page : Json();
  }
};

TEST_F(TaskListing, OrderAndFilters) {
  struct Case {
    std::optional<std::string> status;
    std::uint64_t limit, offset;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // Larger than SQLite's signed 64-bit integers can hold; such a limit must still return the rest
  // of the rows, here two after offset 3.
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  // The status is compared with exact case, and one that matches nothing gives an empty page, not
  // an error.
  const Case cases[] = {
      // no due date first; same due date: newer created first, then id
      {std::nullopt, 100, 0, {"t3", "t4", "t0", "t2", "t1"}, 5},
      {std::string("Active"), 100, 0, {"t0", "t2", "t1"}, 3},
      {std::string("active"), 100, 0, {}, 0},
      {std::string("Deferred"), 100, 0, {}, 0},
      {std::nullopt, 0, 0, {}, 5},
      {std::nullopt, 2, 1, {"t4", "t0"}, 5},
      {std::nullopt, 10, 5, {}, 5},
      {std::nullopt, kHuge, 3, {"t2", "t1"}, 5},
  };
  for (const auto& c : cases) {
    const Json page = list(c.status, c.limit, c.offset);
    EXPECT_EQ(ids(page), c.ids) << c.status.value_or("-") << " " << c.limit << " " << c.offset;
    // The total counts the matches before paging, so limit 0 or an offset past the end still
    // reports 5.
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["offset"], c.offset);
  }
}

TEST_F(TaskListing, SearchMatchesTitleOrDescriptionAsWildcardPattern) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // Unlike the list, search puts the undated t3 last. Wildcards in the query stay active: "_"
  // matches any character and so finds all rows, and the % in "100%rel" spans the space in "100%
  // relaxed".
  const Case cases[] = {
      {"", {"t4", "t0", "t2", "t1", "t3"}},
      {"Report", {"t1", "t3"}},
      {"REPORT", {"t1", "t3"}},
      {"brief", {"t2"}},
      {"_", {"t4", "t0", "t2", "t1", "t3"}},
      {"100%rel", {"t4"}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(search(c.query)), c.ids) << c.query;
  // Offset 1 skips t4 and limit 2 takes the next two.
  const Json paged = search("", 2, 1);
  EXPECT_EQ(ids(paged), (std::vector<std::string>{"t0", "t2"}));
  EXPECT_EQ(paged["total"], 5);
}

// SQLite's LOWER folds ASCII only: a stored capital umlaut was found by no
// spelling of the word.
TEST_F(TaskListing, SearchFoldsNonAsciiCapitalsOnBothSides) {
  for (const char* query : {"ärger", "Ärger", "ÄRGER", "VERMIETER"})
    EXPECT_EQ(ids(search(query)), (std::vector<std::string>{"t2"})) << query;
}

}  // namespace
