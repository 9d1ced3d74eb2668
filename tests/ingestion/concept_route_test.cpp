// Concept files through document processing into a real encrypted database.
#include "ingestion/concepts/concept_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/entity_upsert_hook.hpp"
#include "db/graph_entities.hpp"
#include "db/schema.hpp"
#include "db/tasks/outcomes.hpp"
#include "db/tasks/task_claims.hpp"
#include "db/tasks/task_writes.hpp"
#include "db/watch_roots.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/okf_sync.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/writers/outcome_mirror_file.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Fixture that gives each test a fresh encrypted database in a temporary vault, with one watched
// folder, notes, registered in it. Tests either call process(), which goes straight to the concept
// code, or call process_document_inner, which first has to decide whether the file is a concept at
// all.
class ConceptRoute : public ::testing::Test {
 protected:
  // The semantic stage of ordinary files reads the extraction schema from
  // the user's folders; these are the test's own.
  ConceptRoute() : home_env("HOME", vault.dir().str("home")), xdg_env("XDG_CONFIG_HOME", vault.dir().str("xdg")) {}

  // The schema has to exist before add_watch_root can store a row. A failed ASSERT here makes
  // gtest skip the test body, so tests may rely on notes being a registered root.
  void SetUp() override {
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
    fs::create_directories(root());
    ASSERT_TRUE(db::add_watch_root(vault.db_path(), root()).ok());
  }

  std::string root() const { return vault.dir().str("notes"); }

  // Writes a file below notes, or below the given folder when one is passed, and returns the
  // joined path. The first argument must be relative, since joining an absolute path with
  // operator/ would discard the folder.
  std::string put(const std::string& relative, const std::string& text, const std::string& folder = "") {
    const fs::path path = fs::path(folder.empty() ? root() : folder) / relative;
    write_file(path, text);
    return path.string();
  }

  // Runs the concept route directly, without the pipeline's decision on the kind of file.
  // Afterwards progress, log and err hold the reported steps, stdout and stderr of this call
  // alone, so a test must look at them before it calls process() again.
  common::Result<std::size_t, ingestion::IngestionError> process(const std::string& path) {
    test_support::CaptureStdout out;
    testing::internal::CaptureStderr();
    // The callback captures this and appends to progress, so it must not be called after the
    // fixture is gone.
    auto reporter = std::make_shared<const std::function<void(const std::string&)>>(
        [this](const std::string& m) { progress.push_back(m); });
    progress.clear();
    auto r = ingestion::process_okf_document(path, vault.db_path(), reporter, embed);
    err = testing::internal::GetCapturedStderr();
    log = out.finish();
    return r;
  }

  // Returns every stored triple as "subject predicate object", in triple_id order. That is not the
  // order of links in a body: the first test links to trees before Bob, yet the Bob triple comes
  // back first.
  std::vector<std::string> triples() {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    auto stmt = conn->prepare("SELECT subject_id, predicate, object_id FROM knowledge_graph ORDER BY triple_id");
    std::vector<std::string> out;
    while (stmt->step().value())
      out.push_back(stmt->text(0).value() + " " + stmt->text(1).value() + " " + stmt->text(2).value());
    return out;
  }

  // Counts chunks of the whole database, not of one file. It equals a file's own count only while
  // the test has indexed nothing else.
  std::size_t chunk_count() {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    auto stmt = conn->prepare("SELECT COUNT(*) FROM embeddings");
    // COUNT(*) yields one row even for an empty table, so a false step here means the query itself
    // went wrong.
    EXPECT_TRUE(stmt->step().value());
    return static_cast<std::size_t>(stmt->int64(0).value());
  }

  // Must stay above the environment overrides: members are initialised in declaration order, and
  // the constructor builds both override values from vault.dir().
  test_support::TempVault vault;
  test_support::ScopedEnv home_env, xdg_env;
  std::vector<std::string> progress;
  std::string log, err;
  // The text is trimmed first, so blank lines around a chunk have no influence on its vector.
  ingestion::ChunkEmbedder embed = [](std::string_view text) {
    return embeddings::fallback_embedding(common::trim(text), "test");
  };
};

TEST_F(ConceptRoute, ConceptBecomesEntityChunksAndLinks) {
  const std::string path = put("topics/graphs.md",
                               "---\ntype: Topic\ntitle: Graph Theory\ntags: [math]\nstatus: open\n---\n\n"
                               "Graphs are made of nodes. See [trees](../topics/trees.md) and "
                               "[Bob](people/bob.md){predicate=PART_OF}.\n");
  auto r = process(path);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The result is the number of chunks stored, not of entities or links.
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(chunk_count(), 1u);
  auto entity = db::get_entity(vault.db_path(), "topics/graphs");
  ASSERT_TRUE(entity.ok() && entity->has_value());
  EXPECT_EQ((**entity)["entity_type"], "Topic");
  EXPECT_EQ((**entity)["display_name"], "Graph Theory");
  EXPECT_EQ((**entity)["metadata"]["tags"], common::Json::array({"math"}));
  EXPECT_EQ((**entity)["metadata"]["status"], "open");
  // Link targets become ids without the .md ending: ../topics/trees.md gives topics/trees, and
  // people/bob.md gives people/bob rather than topics/people/bob. A link is stored as REFERENCES
  // unless a {predicate=...} suffix names another predicate. The file is also tied to the profile
  // through a file: id built from its full path.
  EXPECT_EQ(triples(), (std::vector<std::string>{"profile-default ATTENDED file:" + path,
                                                 "topics/graphs PART_OF people/bob",
                                                 "topics/graphs REFERENCES topics/trees"}));
  // The 102 characters are the trimmed body: the blank line after the front matter and the final
  // newline are not counted, otherwise the body would come to 104.
  EXPECT_EQ(progress, (std::vector<std::string>{"Parsing OKF document...", "Creating entity for concept: topics/graphs",
                                                "Chunking markdown body (102 characters)...",
                                                "Processing 2 markdown links..."}));
  EXPECT_NE(log.find("[Vellumark] Processed OKF concept 'topics/graphs' with 1 chunks and 2 links\n"),
            std::string::npos);
}

TEST_F(ConceptRoute, NameDefaultsToTheIdAndAnEmptyBodyStoresNothing) {
  auto r = process(put("topics/empty.md", "---\ntype: Topic\n---\n"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, 0u);
  // Index 2 is the chunking step, after parsing and entity creation. It is reported even when
  // there is nothing to chunk.
  EXPECT_EQ(progress.at(2), "Chunking markdown body (0 characters)...");
  auto entity = db::get_entity(vault.db_path(), "topics/empty");
  ASSERT_TRUE(entity.ok() && entity->has_value());
  EXPECT_EQ((**entity)["display_name"], "topics/empty");
}

// The file lies in the second root and not in notes, so the first root has to be passed over. The
// id people/ann shows that the path was taken relative to the root that holds the file.
TEST_F(ConceptRoute, TheRootIsTheFirstWatchRootHoldingTheFile) {
  const std::string second = vault.dir().str("second");
  fs::create_directories(second);
  ASSERT_TRUE(db::add_watch_root(vault.db_path(), second).ok());
  auto r = process(put("people/ann.md", "---\ntype: Person\n---\nAnn", second));
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto entity = db::get_entity(vault.db_path(), "people/ann");
  ASSERT_TRUE(entity.ok() && entity->has_value());
}

// The front matter has a type, which makes the file a concept, but tags is a mapping where a list
// is expected. Such a file fails as a whole instead of falling back to ordinary Markdown, and no
// chunk is left behind.
TEST_F(ConceptRoute, ParseFailureOfTypedFrontMatterFailsTheFile) {
  const std::string path = put("bad.md", "---\ntype: Idea\ntags: {a: 1}\n---\nbody");
  auto r = process(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ingestion::IngestionError::Kind::DocumentExtraction);
  EXPECT_TRUE(r.error().message().starts_with("OKF parsing failed: YAML parsing failed: invalid type"))
      << r.error().message();
  EXPECT_EQ(chunk_count(), 0u);
}

// Notes written by note apps and site generators carry a title, tags or a
// date but no type: they are ordinary Markdown, front matter and all.
TEST_F(ConceptRoute, UntypedFrontMatterIsIndexedAsOrdinaryMarkdown) {
  // Each case misses being a concept in a different way: a mapping without type, an empty block, a
  // list instead of a mapping, and a block that is never closed. The last one must not be reported
  // as a parse error either.
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"note.md", "---\ntitle: Tide tables\ntags: [sea]\ndate: 2024-05-01\n---\nHigh water at noon."},
      {"empty.md", "---\n---\nHigh water at noon."},
      {"list.md", "---\n- one\n- two\n---\nHigh water at noon."},
      {"unclosed.md", "---\ntitle: never closed\nHigh water at noon."},
  };
  for (const auto& c : cases) {
    const std::string path = put(c.name, c.text);
    test_support::CaptureStdout quiet;
    testing::internal::CaptureStderr();
    // Goes through the pipeline's entry point because the choice of route is what is tested here;
    // process() would bypass it.
    auto r = ingestion::process_document_inner(path, vault.db_path(), nullptr, embed);
    testing::internal::GetCapturedStderr();
    quiet.finish();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, 1u) << c.name;
    auto conn = db::crypto::open_encrypted(vault.db_path());
    auto stmt = conn->prepare("SELECT content FROM embeddings WHERE source_file = ?");
    // Chunks are looked up under the canonical form of the path, not under the string put()
    // returned.
    ASSERT_TRUE(stmt->bind(1, db::canonical_file_path(path)).ok());
    ASSERT_TRUE(stmt->step().value()) << c.name;
    const std::string content = stmt->text(0).value();
    EXPECT_NE(content.find("High water at noon."), std::string::npos) << c.name << ": " << content;
    // The concept route chunks the body alone, so a chunk that still starts with the delimiter
    // proves that the file was taken as plain text.
    EXPECT_TRUE(content.starts_with("---")) << c.name << ": " << content;
  }
  // "note" is the id note.md would have received as a concept.
  auto entity = db::get_entity(vault.db_path(), "note");
  ASSERT_TRUE(entity.ok());
  EXPECT_FALSE(entity->has_value());
}

// A file named profile-default.md at the top of a root would get exactly the id of the user's
// profile entity. The entity write is refused with a message on stderr, while chunks and links are
// still stored and the call succeeds.
TEST_F(ConceptRoute, ReservedProfileIdIsRefusedButTheBodyIsIndexed) {
  auto r = process(put("profile-default.md", "---\ntype: User_Profile\ntitle: Me\n---\nAbout me [x](y.md)"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, 1u);
  EXPECT_NE(err.find("[Vellumark] Refusing to overwrite reserved entity id 'profile-default' from ingested file " +
                     root() + "/profile-default.md \u2014 only the dedicated profile.md sync path may update the "
                              "user profile entity\n"),
            std::string::npos)
      << err;
  // Searches for the one triple instead of comparing the whole list, which may hold others such as
  // the ATTENDED one.
  const auto all = triples();
  EXPECT_NE(std::find(all.begin(), all.end(), "profile-default REFERENCES y"), all.end());
}

TEST_F(ConceptRoute, PipelineRoutesConceptFilesAndTheWriteBackSettles) {
  common::set_runtime_paths(vault.db_path(), root());
  // The hook is global to the process, so it stays active for later tests until it is replaced by
  // an empty one.
  ingestion::okf_sync::install_concept_write_back();
  const std::string path = put("ideas/spark.md", "---\ntype: Idea\ntitle: Spark\n---\n\nA thought.\n\n");
  // The leading newline is the point: the delimiter is not on the first line, so the type below it
  // does not make this a concept file.
  const std::string plain = put("ideas/plain.md", "\n---\ntype: Idea\n---\nnot a concept file");
  test_support::CaptureStdout quiet;
  testing::internal::CaptureStderr();
  auto first = ingestion::process_document_inner(path, vault.db_path(), nullptr, embed);
  // Read between the two runs, after the first has already rewritten the file. Comparing it with
  // the file after the second run shows that indexing the tool's own output changes nothing more;
  // otherwise each write could trigger another.
  const std::string once = test_support::read_file(path);
  auto second = ingestion::process_document_inner(path, vault.db_path(), nullptr, embed);
  auto other = ingestion::process_document_inner(plain, vault.db_path(), nullptr, embed);
  testing::internal::GetCapturedStderr();
  quiet.finish();
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  EXPECT_EQ(once, "---\ntype: Idea\ntitle: Spark\ndescription: null\ntags: []\nresource: []\n---\n\nA thought.");
  EXPECT_EQ(test_support::read_file(path), once);
  std::size_t backups = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    if (entry.path().filename().string().starts_with("spark.md.before-overwrite-")) ++backups;
  // The single copy belongs to the first run, which replaced hand-written text.
  EXPECT_EQ(backups, 1u);
  auto not_concept = db::get_entity(vault.db_path(), "ideas/plain");
  // Cleared ahead of the next ASSERT, because a failing ASSERT returns from the test at once and
  // would leave the hook installed.
  db::set_entity_upsert_hook({});
  ASSERT_TRUE(not_concept.ok());
  EXPECT_FALSE(not_concept->has_value());
}

// Every task once became two items of the graph (its own and one for its
// mirror file), and the write-back of the second rewrote the mirror file,
// leaving a "before-overwrite" copy beside each task.
TEST_F(ConceptRoute, AMirrorFileIsItsRecordNotAnEntityOfItsOwnAndLeavesNoCopy) {
  common::set_runtime_paths(vault.db_path(), root());
  ingestion::okf_sync::install_concept_write_back();
  const auto none = std::nullopt;
  auto task = db::create_task(vault.db_path(), "Plan the trip", std::string("Trains and a hotel"), none, none, none,
                              none, none, none, none, false, none, none);
  ASSERT_TRUE(task.ok());
  const std::string task_id = (*task)["id"];
  auto linked = db::link_outcome_to_task(vault.db_path(), task_id, "call", "Hotel call", none, "2026-03-01", none, none);
  ASSERT_TRUE(linked.ok());
  const std::string outcome_id = (*linked)["outcome_id"];
  auto task_file = ingestion::create_task_vault_file(root(), *task);
  auto outcome_file = ingestion::create_outcome_vault_file(
      root(), {{"id", outcome_id}, {"task_id", task_id}, {"outcome_type", "call"}, {"title", "Hotel call"}, {"date", "2026-03-01"}},
      "Plan the trip");
  ASSERT_TRUE(task_file.ok() && outcome_file.ok());
  // Kept from before any indexing, so that the end of the test can show that the status change
  // really altered the file.
  const std::string written = test_support::read_file(*task_file);

  test_support::CaptureStdout quiet;
  testing::internal::CaptureStderr();
  // The task file is listed twice so that it is also indexed when its record and chunks already
  // exist.
  for (const std::string& file : {*task_file, *outcome_file, *task_file}) {
    auto r = ingestion::process_document_inner(file, vault.db_path(), nullptr, embed);
    EXPECT_TRUE(r.ok()) << r.error().display();
  }
  // The task changes and its file with it; indexed again.
  auto done = db::update_task_status(vault.db_path(), task_id, "Completed", std::nullopt, std::nullopt);
  ASSERT_TRUE(done.ok());
  // Writes the mirror file anew from the updated record, as the file must match the record before
  // it is indexed again.
  ASSERT_TRUE(ingestion::create_task_vault_file(root(), *done).ok());
  EXPECT_TRUE(ingestion::process_document_inner(*task_file, vault.db_path(), nullptr, embed).ok());
  testing::internal::GetCapturedStderr();
  quiet.finish();
  db::set_entity_upsert_hook({});

  // Exact equality with the rendered record shows that indexing with the hook installed did not
  // reformat the file into the concept layout.
  EXPECT_EQ(test_support::read_file(*task_file), ingestion::render_task_markdown(*done));
  EXPECT_NE(written, test_support::read_file(*task_file));
  for (const char* folder : {"tasks", "outcomes"})
    for (const auto& entry : fs::directory_iterator(fs::path(root()) / folder))
      EXPECT_EQ(entry.path().filename().string().find(".before-overwrite-"), std::string::npos) << entry.path();
  auto conn = db::crypto::open_encrypted(vault.db_path());
  // Descending order puts Task before Outcome, which is the order expected below. An entity
  // created for a mirror file under an id of its own would appear as an additional row.
  auto stmt = conn->prepare(
      "SELECT entity_id FROM entities WHERE entity_type IN ('Task', 'Outcome') ORDER BY entity_type DESC");
  std::vector<std::string> ids;
  while (stmt->step().value()) ids.push_back(stmt->text(0).value());
  EXPECT_EQ(ids, (std::vector<std::string>{task_id, outcome_id}));
  // Still searchable as documents.
  auto chunks = conn->prepare("SELECT COUNT(DISTINCT source_file) FROM embeddings");
  // The task file was indexed three times and the outcome file once, hence two distinct sources.
  ASSERT_TRUE(chunks->step().value());
  EXPECT_EQ(chunks->int64(0).value(), 2);
}

}  // namespace
