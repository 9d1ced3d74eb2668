// Attendance links of the profile to indexed files, their start-up
// back-fill, and the rebuild of task and outcome entities after a reset.
#include "db/graph_links.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "graph_test_fixture.hpp"

namespace {

class Links : public graph_test::GraphDb {
 protected:
  void ensure(const char* path) {
    auto r = db::ensure_file_attended_triple(db(), path);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  void add_chunk(const std::string& id, const std::string& source) {
    exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('" + id + "', 'text', '" + source + "')");
  }
};

TEST_F(Links, EnsureWritesOneEntityAndOneLink) {
  ensure("/data/vault/plan.md");
  ensure("/data/vault/plan.md");
  EXPECT_EQ(rows("SELECT rowid, entity_id, entity_type, display_name FROM entities ORDER BY rowid"),
            (std::vector<std::string>{"1|profile-default|User_Profile|My Profile",
                                      "2|file:/data/vault/plan.md|Data_Source|plan.md"}));
  EXPECT_EQ(rows("SELECT triple_id, subject_id, predicate, object_id, confidence_score FROM knowledge_graph"),
            std::vector<std::string>{"profile-default_attended_file__data_vault_plan.md|profile-default|ATTENDED|"
                                     "file:/data/vault/plan.md|1.0"});
  ensure("/data/my notes/a.md");
  EXPECT_EQ(one("SELECT triple_id FROM knowledge_graph WHERE object_id = 'file:/data/my notes/a.md'"),
            "profile-default_attended_file__data_my_notes_a.md");
}

TEST_F(Links, ExistingFileEntityAndMissingProfile) {
  exec(R"(DELETE FROM entities;
          INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('file:/v/cv.pdf', 7, 'Person', 'Stub'))");
  ensure("/v/cv.pdf");
  EXPECT_EQ(rows("SELECT rowid, entity_id, entity_type, display_name FROM entities ORDER BY rowid"),
            (std::vector<std::string>{"1|profile-default|User_Profile|My Profile", "7|file:/v/cv.pdf|Person|Stub"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "1");
}

TEST_F(Links, FilesWhoseLinkIdsCollideAreBothLinked) {
  // "a_b.md" and "a/b.md" spell one link id; the second file must still get
  // its own link.
  ensure("/v/a_b.md");
  ensure("/v/a/b.md");
  ensure("/v/a/b.md");
  EXPECT_EQ(rows("SELECT object_id FROM knowledge_graph WHERE predicate = 'ATTENDED' ORDER BY rowid"),
            (std::vector<std::string>{"file:/v/a_b.md", "file:/v/a/b.md"}));
}

// Files linked together in one call get the very rows that linking them
// one by one gives, whatever the database already held: a link there
// already, a link id another file's link holds (before and within the
// call), a path given twice, a name a JSON text cannot carry.
TEST_F(Links, FilesLinkedTogetherGetTheRowsOfFilesLinkedOneByOne) {
  const std::vector<std::string> files = {"/v/new.md",   "/v/old.md", "/v/a/b.md",       "/v/x_y.md",
                                          "/v/x/y.md",   "/v/new.md", "/v/\xff\xfe.md", "/v/sub/deep note.md"};
  const auto before = [&] {
    exec("DELETE FROM knowledge_graph; DELETE FROM entities");
    ensure("/v/old.md");
    ensure("/v/a_b.md");
  };
  const auto graph = [&] {
    std::vector<std::string> all =
        rows("SELECT triple_id || '|' || subject_id || '|' || predicate || '|' || hex(object_id) FROM knowledge_graph "
             "ORDER BY triple_id");
    for (std::string& entity :
         rows("SELECT hex(entity_id) || '|' || entity_type || '|' || hex(display_name) FROM entities ORDER BY entity_id"))
      all.push_back(std::move(entity));
    return all;
  };
  before();
  for (const std::string& file : files) ensure(file.c_str());
  const std::vector<std::string> one_by_one = graph();
  ASSERT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "8");
  before();
  auto together = db::ensure_file_attended_triples(db(), files);
  ASSERT_TRUE(together.ok()) << together.error().display();
  EXPECT_EQ(graph(), one_by_one);
  // Again, with every link there: nothing changes.
  ASSERT_TRUE(db::ensure_file_attended_triples(db(), files).ok());
  EXPECT_EQ(graph(), one_by_one);
}

TEST_F(Links, BackfillEnsuresEveryIndexedFile) {
  add_chunk("c1", "/v/one.md");
  add_chunk("c2", "/v/one.md");
  add_chunk("c3", "/v/two.md");
  add_chunk("c4", "/v/three.md");
  add_chunk("c5", "");
  ensure("/v/two.md");
  test_support::CaptureStdout out;
  auto n = db::backfill_attended_triples(db());
  const std::string printed = out.finish();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(printed, "[Vellumark] Graph backfill: ensured ATTENDED links for 3 indexed files\n");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "3");
}

// The back-fill leaves the rows linking each file one by one would: over
// more files than one statement takes, with half of them linked already, a
// path stored in another spelling whose old link is there, a link id
// another relationship holds, and two files whose link ids collide. Run
// again, it counts every file and writes nothing. (New entities may take
// their row numbers in another order.)
TEST_F(Links, BackfillGivesTheRowsOfFilesLinkedOneByOne) {
  const auto start = [&] {
    exec(R"(DELETE FROM knowledge_graph; DELETE FROM entities; DELETE FROM embeddings;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
            INSERT INTO embeddings (chunk_id, content, source_file) SELECT 'c' || i, 'text', '/v/n' || i || '.md' FROM n;
            INSERT INTO embeddings (chunk_id, content, source_file) VALUES
              ('d1', 'text', '/v//odd.md'), ('d2', 'text', '/v/held.md'), ('d3', 'text', '/v/a_b.md'),
              ('d4', 'text', '/v/a/b.md');
            INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES
              ('profile-default', 1, 'User_Profile', 'My Profile'), ('someone', 50000, 'Person', 'Someone'),
              ('file:/v/held.md', 50001, 'Data_Source', 'held.md'), ('file:/v//odd.md', 50002, 'Data_Source', 'odd.md');
            INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES
              ('profile-default_attended_file__v_held.md', 'someone', 'KNOWS', 'file:/v/held.md'),
              ('profile-default_attended_file__v__odd.md', 'profile-default', 'ATTENDED', 'file:/v//odd.md'))");
    for (int i = 1; i <= 2500; i += 2) ensure(("/v/n" + std::to_string(i) + ".md").c_str());
  };
  const auto graph = [&] {
    std::vector<std::string> all = rows(
        "SELECT triple_id || '|' || subject_id || '|' || predicate || '|' || object_id FROM knowledge_graph");
    for (std::string& entity : rows("SELECT entity_id || '|' || entity_type || '|' || display_name FROM entities"))
      all.push_back(std::move(entity));
    std::sort(all.begin(), all.end());
    return all;
  };
  start();
  for (const std::string& file : rows("SELECT DISTINCT source_file FROM embeddings")) ensure(file.c_str());
  const std::vector<std::string> one_by_one = graph();
  ASSERT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "2505");

  // Only the rows that differ, both ways.
  const auto differences = [&](const std::vector<std::string>& got) {
    std::vector<std::string> out;
    std::set_symmetric_difference(got.begin(), got.end(), one_by_one.begin(), one_by_one.end(), std::back_inserter(out));
    return out;
  };
  start();
  test_support::CaptureStdout out;
  auto n = db::backfill_attended_triples(db());
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, 2504u);
  EXPECT_EQ(differences(graph()), std::vector<std::string>{});
  auto again = db::backfill_attended_triples(db());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 2504u);
  EXPECT_EQ(differences(graph()), std::vector<std::string>{});
  EXPECT_EQ(out.finish(), "[Vellumark] Graph backfill: ensured ATTENDED links for 2504 indexed files\n"
                          "[Vellumark] Graph backfill: ensured ATTENDED links for 2504 indexed files\n");
}

// A link the database refuses fails its batch; the batch is then done file
// by file, so every other file is still linked and counted.
TEST_F(Links, BackfillCountsWhatItCouldLinkWhenOneLinkIsRefused) {
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
          INSERT INTO embeddings (chunk_id, content, source_file) SELECT 'c' || i, 'text', '/v/n' || i || '.md' FROM n;
          CREATE TRIGGER refuse_one BEFORE INSERT ON knowledge_graph WHEN NEW.object_id = 'file:/v/n7.md'
          BEGIN SELECT RAISE(ABORT, 'refused'); END)");
  test_support::CaptureStdout out;
  auto n = db::backfill_attended_triples(db());
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, 29u);
  EXPECT_EQ(out.finish(), "[Vellumark] Graph backfill: ensured ATTENDED links for 29 indexed files\n");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "29");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE object_id = 'file:/v/n7.md'"), "0");
}

TEST_F(Links, BackfillOfEmptyIndexPrintsNothing) {
  test_support::CaptureStdout out;
  auto n = db::backfill_attended_triples(db());
  EXPECT_EQ(out.finish(), "");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST_F(Links, RebuildRestoresTasksOutcomesAndTheirLinks) {
  ASSERT_TRUE(db::rebuild_task_outcome_graph(db()).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities"), "1");

  exec(R"(INSERT INTO tasks (id, title, status) VALUES ('task-b', 'Second', 'Active'), ('task-a', 'First', 'Active');
          INSERT INTO outcomes (id, task_id, outcome_type, title, date) VALUES
            ('outcome-1', 'task-a', 'win', 'Shipped', '2024-01-01'),
            ('outcome-2', NULL, 'win', 'Loose', '2024-01-02'))");
  ASSERT_TRUE(db::rebuild_task_outcome_graph(db()).ok());
  EXPECT_EQ(rows("SELECT entity_id, entity_type, display_name FROM entities WHERE rowid > 1 ORDER BY rowid"),
            (std::vector<std::string>{"task-a|Task|First", "task-b|Task|Second", "outcome-1|Outcome|Shipped",
                                      "outcome-2|Outcome|Loose"}));
  EXPECT_EQ(rows("SELECT triple_id, subject_id, predicate, object_id FROM knowledge_graph"),
            std::vector<std::string>{"outcome-1_OUTCOME_OF_task-a|outcome-1|OUTCOME_OF|task-a"});
  // Running it again changes nothing.
  ASSERT_TRUE(db::rebuild_task_outcome_graph(db()).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities") + "/" + one("SELECT COUNT(*) FROM knowledge_graph"), "5/1");
}

// After a clear, a weekly series is one item again, named after it once,
// not one per occurrence; an outcome of an occurrence keeps its link.
TEST_F(Links, RebuildMakesOneItemOfARecurringSeries) {
  exec(R"(INSERT INTO tasks (id, title, status, recurrence_rule) VALUES ('task-w', 'Water the plants', 'Active', 'FREQ=WEEKLY');
          INSERT INTO tasks (id, title, status, recurrence_parent_id) VALUES
            ('task-w1', 'Water the plants', 'Active', 'task-w'),
            ('task-w2', 'Water the plants', 'Active', 'task-w'),
            ('task-w3', 'Water the plants', 'Active', 'task-w');
          INSERT INTO outcomes (id, task_id, outcome_type, title, date) VALUES
            ('outcome-w2', 'task-w2', 'done', 'Watered', '2024-01-08'))");
  ASSERT_TRUE(db::rebuild_task_outcome_graph(db()).ok());
  EXPECT_EQ(rows("SELECT entity_id FROM entities WHERE display_name = 'Water the plants'"),
            std::vector<std::string>{"task-w"});
  EXPECT_EQ(rows("SELECT subject_id, object_id FROM knowledge_graph"),
            std::vector<std::string>{"outcome-w2|task-w2"});
}

}  // namespace
