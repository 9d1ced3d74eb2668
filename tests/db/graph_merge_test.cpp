// Merge and delete of entities: the rows they change, the results they
// report, and that each stands or falls whole.
#include "db/graph_merge.hpp"

#include <gtest/gtest.h>

#include "db/graph_triples.hpp"
#include "graph_test_fixture.hpp"

namespace {

// Each test starts from the same small graph around a and b, the pair that gets merged, with p and
// q standing apart from them.
class Merge : public graph_test::GraphDb {
 protected:
  // The base SetUp must run first, since the inserts need its database and tables. Three triples
  // touch a: one whose copy b already has, one with a as object, and one between a and b. p1 and
  // p2 state the same fact under two ids. The order of insertion matters, because triples() reads
  // by rowid.
  void SetUp() override {
    GraphDb::SetUp();
    exec(R"(INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES
              ('a', 2, 'Person', 'Ann', '{"x":1}'), ('b', 3, 'Person', 'Anne', '{"y":2}'),
              ('c', 4, 'Organization', 'Corp', NULL), ('p', 5, 'Person', 'P', NULL), ('q', 6, 'Person', 'Q', NULL);
            INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) VALUES
              ('b_KNOWS_c', 'b', 'KNOWS', 'c', 0.4),
              ('a_KNOWS_c', 'a', 'KNOWS', 'c', 0.9),
              ('c_EMPLOYS_a', 'c', 'EMPLOYS', 'a', 1.0),
              ('a_KNOWS_b', 'a', 'KNOWS', 'b', 1.0),
              ('p1', 'p', 'ATTENDED', 'q', 1.0),
              ('p2', 'p', 'ATTENDED', 'q', 1.0))");
  }
  // Lists the triples in rowid order, so a comparison shows changed ids and ends, and also whether
  // rows kept their place.
  std::vector<std::string> triples() {
    return rows("SELECT triple_id, subject_id, predicate, object_id, confidence_score FROM knowledge_graph ORDER BY rowid");
  }
};

TEST_F(Merge, RepointsTriplesUnderTheirNewIdsAndDeletesTheSource) {
  // The padded id is trimmed before use, and the result names it as "a".
  auto r = db::merge_entities(db(), " a ", "b");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The count covers the triples that were repointed, including (a KNOWS c), which is then dropped
  // as a duplicate. The row that stays is the target's, with its confidence of 0.4, not the 0.9 of
  // the dropped one. Six triples become four.
  EXPECT_EQ(common::dump_compact(*r),
            R"({"status":"merged","source_entity_id":"a","target_entity_id":"b","relationships_migrated":3})");
  // (a KNOWS c) became a second (b KNOWS c) and gave way to the target's
  // own; the moved ones carry the ids of their new ends; (a KNOWS b) became a
  // self-link; the unrelated duplicate p->q went too.
  EXPECT_EQ(triples(), (std::vector<std::string>{"b_KNOWS_c|b|KNOWS|c|0.4", "c_EMPLOYS_b|c|EMPLOYS|b|1.0",
                                                 "b_KNOWS_b|b|KNOWS|b|1.0", "p1|p|ATTENDED|q|1.0"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'a'"), "0");
  // The target keeps its own name and metadata.
  EXPECT_EQ(one("SELECT display_name || '|' || metadata FROM entities WHERE entity_id = 'b'"), R"(Anne|{"y":2})");
}

TEST_F(Merge, RefusalsAndArgumentErrors) {
  struct Case {
    const char* source;
    const char* target;
    const char* expected;  // result object or error display
  };
  // An unknown entity is an ordinary result with status "error", while blank or equal ids fail the
  // call. The source is looked up first, as the case with two unknown ids shows. "a " and " a"
  // count as the same entity because ids are compared after trimming.
  const Case cases[] = {
      {"ghost", "phantom", R"({"status":"error","message":"Source entity 'ghost' not found"})"},
      {"a", "phantom", R"({"status":"error","message":"Target entity 'phantom' not found"})"},
      {" ", "b", "Query execution failed: source_entity_id and target_entity_id are required"},
      {"a ", " a", "Query execution failed: source and target cannot be the same entity"},
  };
  for (const auto& c : cases) {
    auto r = db::merge_entities(db(), c.source, c.target);
    // Brings both outcomes to one text, so a single expected string serves results and errors
    // alike.
    EXPECT_EQ(r.ok() ? common::dump_compact(*r) : r.error().display(), c.expected) << c.source;
  }
  // None of the refused calls may have touched the six triples.
  EXPECT_EQ(triples().size(), 6u);
}

TEST_F(Merge, MergeRollsBackWholeWhenTheSourceCannotBeDeleted) {
  // A chunk refers to the source, so the final delete is refused by the
  // foreign key; the repointed triples and the removed duplicates must come back.
  exec("INSERT INTO embeddings (chunk_id, entity_id, content, source_file) VALUES ('k1', 'a', 'text', '/v/x.md')");
  // Taken just before the call, so the later comparison covers ids, ends, confidence and row
  // order.
  const auto before = triples();
  auto r = db::merge_entities(db(), "a", "b");
  ASSERT_FALSE(r.ok());
  // The database's own message comes through behind the usual prefix.
  EXPECT_EQ(r.error().display(), "Query execution failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(triples(), before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'a'"), "1");
}

TEST_F(Merge, ProfileEntityCannotBeMergedAway) {
  // Only the source is removed by a merge, so the reserved id is refused in that place.
  auto r = db::merge_entities(db(), "profile-default", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Query execution failed: Refusing to merge away reserved entity id 'profile-default': the user "
            "profile entity cannot be removed");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'profile-default'"), "1");
  // Merging into the profile is allowed.
  ASSERT_TRUE(db::merge_entities(db(), "q", "profile-default").ok());
}

TEST_F(Merge, DeleteCountsThenRemovesTriplesAndChunks) {
  // The entity's id is a file path, and k1 and k2 name that path as their source_file. k3 belongs
  // to another file and must survive. d1 gives a its fourth link, besides the three from SetUp.
  exec(R"(INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('/v/doc.md', 9, 'Data_Source', 'doc.md');
          INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('k1', 'one', '/v/doc.md'), ('k2', 'two', '/v/doc.md'),
                                                                        ('k3', 'three', '/v/other.md');
          INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('d1', 'a', 'CITES', '/v/doc.md'))");
  // With true as the last argument the call only counts. a has four links, and no chunk has "a" as
  // its source file.
  auto dry = db::delete_entity_impl(db(), "a", true);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(common::dump_compact(*dry),
            R"({"status":"would_delete","dry_run":true,"entity_id":"a","entity_type":"Person","display_name":"Ann",)"
            R"("relationships_removed":4,"embeddings_removed":0})");
  // The four links are still there after the dry run.
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = 'a' OR object_id = 'a'"), "4");

  // The chunks are found by source_file equal to the trimmed entity id; their entity_id column was
  // never set.
  auto doc = db::delete_entity_impl(db(), " /v/doc.md ", false);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(common::dump_compact(*doc),
            R"({"status":"deleted","entity_id":"/v/doc.md","entity_type":"Data_Source","display_name":"doc.md",)"
            R"("relationships_removed":1,"embeddings_removed":2})");
  EXPECT_EQ(rows("SELECT chunk_id FROM embeddings"), std::vector<std::string>{"k3"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE triple_id = 'd1'"), "0");

  // An unknown id is a successful call with status "not_found", so callers must read the status. A
  // blank id, below, is an error.
  auto missing = db::delete_entity_impl(db(), "ghost", false);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(common::dump_compact(*missing), R"({"status":"not_found","entity_id":"ghost","message":"Entity not found"})");
  auto blank = db::delete_entity_impl(db(), "  ", false);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().display(), "Query execution failed: entity_id cannot be empty");
}

TEST_F(Merge, DeleteRollsBackWholeWhenTheEntityIsStillReferenced) {
  // A timeline row refers to the entity: its triples and the chunks filed
  // under its id must stay when the entity itself cannot go.
  exec(R"(INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('/v/doc.md', 9, 'Data_Source', 'doc.md');
          INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('k1', 'one', '/v/doc.md');
          INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('d1', 'a', 'CITES', '/v/doc.md');
          INSERT INTO timeline_events (event_id, entity_id, event_type) VALUES ('e1', '/v/doc.md', 'Note'))");
  // The timeline row blocks the removal of the entity, which fails the whole call.
  auto r = db::delete_entity_impl(db(), "/v/doc.md", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Query execution failed: FOREIGN KEY constraint failed");
  // One chunk, one triple and the entity itself are checked, since a delete without a rollback
  // could lose the first two and keep the third.
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings WHERE source_file = '/v/doc.md'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE triple_id = 'd1'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = '/v/doc.md'"), "1");
}

TEST_F(Merge, DeletingTheProfileIsRefusedBeforeItsLinksGo) {
  // Gives the profile a link that a late refusal would already have removed.
  ASSERT_TRUE(db::add_relationship(db(), "profile-default", "ATTENDED", "c", std::nullopt).ok());
  // A dry run is refused as well, so it never promises a deletion that the real call would turn
  // down.
  for (bool dry_run : {true, false}) {
    auto r = db::delete_entity_impl(db(), "profile-default", dry_run);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Query execution failed: Refusing to delete reserved entity id 'profile-default': the user "
              "profile entity cannot be removed");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = 'profile-default'"), "1");
}

TEST_F(Merge, MirrorEntityIsDeletedOnlyWhenItBelongsToTheTask) {
  // Each mirror entity names its owner in its metadata. The second one holds the number 7 and not
  // the text "7", and m1 is a link that must go along with its entity.
  exec(R"(INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES
            ('tasks/write-report', 20, 'Task', 'Write report', '{"task_id":"task-1"}'),
            ('tasks/numeric', 21, 'Task', 'Numeric', '{"task_id":7}'),
            ('outcomes/shipped', 22, 'Outcome', 'Shipped', '{"outcome_id":"outcome-1"}');
          INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES
            ('m1', 'tasks/write-report', 'RELATED_TO', 'a'))");
  // The arguments of one call and whether it should delete. key is the metadata field to read, and
  // allowed lists the owner ids that permit the deletion.
  struct Case {
    std::string db_path;
    const char* id;
    const char* type;
    const char* key;
    std::vector<std::string> allowed;
    bool deleted;
  };
  // The order matters: the refused cases come first, while the entities they name are still there.
  // They cover an empty database path, a wrong type, a numeric owner that does not match the text
  // "7", a foreign owner and an absent entity. In the last two cases one match within allowed is
  // enough.
  const Case cases[] = {
      {"", "tasks/write-report", "Task", "task_id", {"task-1"}, false},
      {db(), "outcomes/shipped", "Task", "task_id", {"task-1"}, false},
      {db(), "tasks/numeric", "Task", "task_id", {"7"}, false},
      {db(), "tasks/write-report", "Task", "task_id", {"task-2"}, false},
      {db(), "tasks/write-report", "Outcome", "task_id", {"task-1"}, false},
      {db(), "tasks/absent", "Task", "task_id", {"task-1"}, false},
      {db(), "tasks/write-report", "Task", "task_id", {"task-0", "task-1"}, true},
      {db(), "outcomes/shipped", "Outcome", "outcome_id", {"outcome-1"}, true},
  };
  for (const auto& c : cases) {
    auto r = db::delete_mirror_entity(c.db_path, c.id, c.type, c.key, c.allowed);
    // A refusal is a successful call that returns false, even with an empty database path.
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, c.deleted) << c.id << " " << c.type;
  }
  // Only the entity with the numeric owner is left.
  EXPECT_EQ(rows("SELECT entity_id FROM entities WHERE rowid >= 20"), std::vector<std::string>{"tasks/numeric"});
  // Deleting the mirror entity took its link with it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE triple_id = 'm1'"), "0");
}

TEST_F(Merge, PurgedMirrorFileTakesItsEntityAlong) {
  // One root is stored with a trailing slash and one without, and both must work. tasks/b has type
  // Person, so its path alone must not be enough to delete it.
  exec(R"(INSERT INTO watch_roots (root_id, label, added_at) VALUES ('/v/', 'v', '2024-01-01'), ('/w', 'w', '2024-01-02');
          INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES
            ('tasks/a', 30, 'Task', 'A'), ('tasks/b', 31, 'Person', 'B'), ('outcomes/c', 32, 'Outcome', 'C');
          INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES
            ('t1', 'tasks/a', 'RELATED_TO', 'b'), ('t2', 'tasks/b', 'RELATED_TO', 'b'))");
  // The purge works on an open connection, unlike the calls above that take a database path.
  auto conn = db_test::open(db());
  // "/v/tasks/a.md" minus its root and ".md" gives the id tasks/a, which is a Task and goes.
  // "/vault2" merely begins like the root "/v/". The folder "sub" puts outcomes/c one level too
  // deep, and ".MD" in capitals does not count. Paths that match nothing still succeed.
  for (const char* path : {"/v/tasks/a.md", "/v/tasks/b.md", "/vault2/tasks/a.md", "/v/sub/outcomes/c.md",
                           "/v/outcomes/c.MD", "/w/notes.md"})
    ASSERT_TRUE(db::purge_mirror_concept_entity(conn, path).ok()) << path;
  EXPECT_EQ(rows("SELECT entity_id FROM entities WHERE rowid >= 30 ORDER BY rowid"),
            (std::vector<std::string>{"tasks/b", "outcomes/c"}));
  // t1 went with tasks/a, while t2 stays because tasks/b stayed.
  EXPECT_EQ(rows("SELECT triple_id FROM knowledge_graph WHERE triple_id IN ('t1', 't2')"), std::vector<std::string>{"t2"});
  // The same entity goes once a path directly below a root names it, so it was the form of the two
  // earlier paths that spared it.
  ASSERT_TRUE(db::purge_mirror_concept_entity(conn, "/w/outcomes/c.md").ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'outcomes/c'"), "0");
}

}  // namespace
