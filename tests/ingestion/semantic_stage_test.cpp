// The semantic stage of processing and the membership lines, on a real
// encrypted database, with the extraction schema in a folder of the test.
#include "ingestion/semantic/semantic_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "db/crypto.hpp"
#include "db/graph_entities.hpp"
#include "db/provenance.hpp"
#include "db/schema.hpp"
#include "ingestion/semantic/membership_links.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Each test gets its own encrypted database and its own config folder. HOME and XDG_CONFIG_HOME
// point into the temporary vault and the working directory moves to a new folder there, so a
// config file under the developer's own home does not decide which schema a test sees. A test
// first prepares persons or a schema, then calls run(), then compares the captured output and the
// rows of the graph.
class SemanticStage : public ::testing::Test {
 protected:
  SemanticStage()
      : home_env("HOME", vault.dir().str("home")),
        xdg_env("XDG_CONFIG_HOME", vault.dir().str("xdg")),
        profile_env("USERPROFILE", nullptr) {
    fs::create_directories(vault.dir().path() / "cwd");
    // The old directory has to be read before the move. The destructor body goes back to it before
    // the members are destroyed, so the process no longer stands inside the vault when its folder
    // goes away.
    old_cwd = fs::current_path();
    fs::current_path(vault.dir().path() / "cwd");
  }
  ~SemanticStage() override { fs::current_path(old_cwd); }
  // A fatal gtest assertion needs a void function, so the schema is created here and not in the
  // constructor. If it fails, the test body does not run.
  void SetUp() override { ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok()); }

  // Writes below the folder that xdg_env names, so it has to be called before run(). A test that
  // never calls it gets the default schema.
  void use_schema(const std::string& json) {
    test_support::write_file(vault.dir().path() / "xdg" / "vellumark" / "vellumark_config.json", json);
  }

  // Runs the stage on text held in memory; the tests never create the named file, which serves as
  // a name for the link and the skip rules. log and err hold the output of this one call and are
  // replaced by the next.
  void run(const std::string& file, const std::string& text) {
    test_support::CaptureStdout out;
    // gtest allows one stderr capture at a time, so GetCapturedStderr() must end this one before
    // run() can be called again.
    testing::internal::CaptureStderr();
    ingestion::run_semantic_stage(vault.db_path(), file, text, nullptr);
    err = testing::internal::GetCapturedStderr();
    log = out.finish();
  }

  // Gives each result row as one string with " | " between the columns, so that whole tables
  // compare with plain string lists. A column without a text value reads as "NULL". The query runs
  // on a fresh connection and so sees what the stage has stored.
  std::vector<std::string> rows(const std::string& sql) {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    auto stmt = conn->prepare(sql);
    std::vector<std::string> out;
    while (stmt->step().value()) {
      std::string row;
      for (int col = 0; col < stmt->column_count(); ++col) row += (col ? " | " : "") + stmt->as_text(col).value_or("NULL");
      out.push_back(row);
    }
    return out;
  }

  // The order comes from triple_id, which is not part of the strings. It fixes the sequence that
  // comparisons of the full list rely on.
  std::vector<std::string> triples() {
    return rows("SELECT subject_id, predicate, object_id FROM knowledge_graph ORDER BY triple_id");
  }

  // Takes the next free rowid: COALESCE turns the NULL maximum of an empty table into 0, so the
  // first entity gets 1. A failed assertion returns from this helper alone and the calling test
  // goes on.
  void add_person(const std::string& id, const std::string& name) {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    ASSERT_TRUE(conn->execute("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, "
                              "(SELECT COALESCE(MAX(rowid), 0) + 1 FROM entities), 'Person', ?)",
                              id, name)
                    .ok());
  }

  // Must stay the first member: the environment guards below are built from its paths, and members
  // are destroyed in reverse order, so the variables are restored before the vault goes.
  test_support::TempVault vault;
  test_support::ScopedEnv home_env, xdg_env, profile_env;
  fs::path old_cwd;
  std::string log, err;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Nine lines leave four triples. The person is found whatever the case of the name and with a
// comma after it, the target is the first word behind "member of", and a full stop at its end is
// dropped. "member-of", "the club", the unknown Nobody, a missing target and "Bad!Name" give
// nothing.
TEST_F(SemanticStage, MembershipLinesNameKnownPersons) {
  add_person("person-xavier", "Xavier");
  {
    // Chess exists beforehand as an Organization. The first expectation below shows that a
    // membership line leaves its type and display name alone, where an unknown target such as
    // Orbit becomes a Project.
    auto conn = db::crypto::open_encrypted(vault.db_path());
    ASSERT_TRUE(conn->execute("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES "
                              "('Chess', 50, 'Organization', 'Chess Org')")
                    .ok());
  }
  const std::string text =
      "xavier member of Orbit-7\r\n"
      "  Xavier, member of Orbit.  \n"
      "Xavier member-of Nothing\n"
      "Xavier member of the club\n"
      "Xavier member of Blue Harbor Club\n"
      "Xavier MEMBER OF Chess member of Ignored\n"
      "Nobody member of Elsewhere\n"
      "Xavier member of\n"
      "Xavier member of Bad!Name\n";
  // The second pass checks that repeated text adds nothing. The triple id is made of subject,
  // "member_of" and object, so the same line leads to the same id again.
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(ingestion::extract_kg_triples(vault.db_path(), text).ok());
  EXPECT_EQ(rows("SELECT entity_id, entity_type, display_name FROM entities WHERE entity_type IN ('Project', "
                 "'Organization') ORDER BY entity_id"),
            (std::vector<std::string>{"Blue | Project | Blue", "Chess | Organization | Chess Org",
                                      "Orbit | Project | Orbit", "Orbit-7 | Project | Orbit-7"}));
  EXPECT_EQ(rows("SELECT triple_id, subject_id, predicate, object_id, confidence_score FROM knowledge_graph ORDER BY "
                 "triple_id"),
            (std::vector<std::string>{
                "person-xavier_member_of_Blue | person-xavier | VOLUNTEERS_WITH | Blue | 0.85",
                "person-xavier_member_of_Chess | person-xavier | VOLUNTEERS_WITH | Chess | 0.85",
                "person-xavier_member_of_Orbit | person-xavier | VOLUNTEERS_WITH | Orbit | 0.85",
                "person-xavier_member_of_Orbit-7 | person-xavier | VOLUNTEERS_WITH | Orbit-7 | 0.85",
            }));
  // Empty text is a success with nothing to do, while a database path in a folder that does not
  // exist is reported as a failure.
  EXPECT_TRUE(ingestion::extract_kg_triples(vault.db_path(), "").ok());
  EXPECT_FALSE(ingestion::extract_kg_triples(vault.dir().str("missing/dir/x.db"), "a member of B").ok());
}

// The sentence is the one that yields a person and an organization in the default schema test.
// That the graph holds nothing but the two file links therefore shows that extraction was skipped.
TEST_F(SemanticStage, SourceAndDerivedFilesOnlyGetTheirFileLink) {
  run("/vault/src/main.rs", "Jane Doe worked at Google since 2020");
  EXPECT_NE(log.find("[Vellumark] Skipping semantic extraction for source file: /vault/src/main.rs\n"),
            std::string::npos);
  // The name summary.txt is an ordinary one, so this provenance record decides the skip. It has to
  // be stored before the stage runs.
  ASSERT_TRUE(db::set_document_provenance(vault.db_path(), "/vault/summary.txt", "derived", "test").ok());
  run("/vault/summary.txt", "Jane Doe worked at Google since 2020");
  EXPECT_NE(log.find("[Vellumark] Skipping semantic extraction for derived file: /vault/summary.txt\n"),
            std::string::npos);
  EXPECT_EQ(triples(), (std::vector<std::string>{"profile-default | ATTENDED | file:/vault/src/main.rs",
                                                 "profile-default | ATTENDED | file:/vault/summary.txt"}));
}

TEST_F(SemanticStage, DefaultSchemaFindsEntitiesAndOffersTheWeakResultToTheModelStep) {
  add_person("person-xavier", "Xavier");
  run("/vault/notes.txt", "Jane Doe worked at Google since 2020.\nXavier member of Orbit-7\n");
  // The model step is attempted here too, yet stderr stays empty, unlike with the schemas without
  // an endpoint in the threshold test.
  EXPECT_EQ(err, "");
  EXPECT_NE(log.find("[Vellumark] No user config found, using default schema\n"
                     "[Vellumark] Using extraction config with 4 entity types, 5 relationship types\n"),
            std::string::npos)
      << log;
  // The two relationships counted are fewer than the triples found below: the membership of Xavier
  // and the link to the file are written apart from the schema's matches.
  EXPECT_NE(log.find("[Vellumark] Fast extraction: 2 entities, 2 relationships, confidence: 10.00%\n"
                     "[Vellumark] Confidence low (10.00%), attempting LLM fallback\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Vellumark] Semantic extraction complete: 2 entities, 2 relationships added to knowledge graph"),
            std::string::npos);
  // One sentence gives two predicates for the same pair of entities. The checks look for single
  // triples, so further ones would not fail the test.
  const auto all = triples();
  EXPECT_TRUE(has(all, "person-jane-doe | WORKS_FOR | organization-google"));
  EXPECT_TRUE(has(all, "person-jane-doe | WORKED_AT | organization-google"));
  EXPECT_TRUE(has(all, "person-xavier | VOLUNTEERS_WITH | Orbit-7"));
  EXPECT_TRUE(has(all, "profile-default | ATTENDED | file:/vault/notes.txt"));
  auto google = db::get_entity(vault.db_path(), "organization-google");
  // Two layers have to be tested: whether the lookup worked, and whether it found an entity. Only
  // then may the value be read with the double dereference.
  ASSERT_TRUE(google.ok() && google->has_value());
  EXPECT_EQ((**google)["entity_type"], "Organization");
  EXPECT_EQ((**google)["display_name"], "Google");
}

// A count of one needs a process in which no earlier test has already caused these lines, as the
// default schema test does.
TEST_F(SemanticStage, LinesOfTheSameConditionAreWrittenOncePerProcessNotPerFile) {
  std::string all;
  for (int i = 0; i < 3; ++i) {
    run("/vault/note" + std::to_string(i) + ".txt", "Jane Doe worked at Google since 20" + std::to_string(10 + i));
    // Each run() replaces log, so the three outputs are joined before anything is counted.
    all += log;
  }
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    // The search restarts one character behind each hit, which moves it forward and ends it when
    // no further hit is left.
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  };
  for (const char* line : {"No user config found, using default schema\n", "), attempting LLM fallback\n",
                           "A language model is set up for entity extraction ("})
    EXPECT_EQ(count(line), 1u) << line << "\n" << all;
  EXPECT_EQ(count("Semantic extraction complete: "), 3u) << all;
}

// Two rules decide: the confidence must be strictly below the threshold, and fast_only wins over
// any threshold. With a confidence of 0.5, a threshold of 0.5 gives no attempt, 0.5000001 gives
// one, and 0.9 gives one unless fast_only is set.
TEST_F(SemanticStage, ModelStepOnlyBelowTheThresholdAndNeverWhenFastOnly) {
  // An unfinished JSON fragment: it ends in a comma, and the loop adds the outer braces and the
  // settings of the case.
  const std::string types =
      R"("entity_types": [{"id": "Tool", "patterns": ["uses"], "examples": ["Saw"]}],
         "relationships": [], )";
  struct Case {
    std::string settings;
    bool attempted;
  };
  const Case cases[] = {
      {R"({"confidence_threshold": 0.5})", false},  // average 0.5: not strictly below
      {R"({"confidence_threshold": 0.5000001})", true},
      {R"({"confidence_threshold": 0.9, "fast_only": true})", false},
      {R"({"confidence_threshold": 0.9})", true},
  };
  for (const auto& c : cases) {
    // The schema file changes between runs of one process, so the expectations hold only if the
    // stage loads it anew each time.
    use_schema("{" + types + R"("extraction_settings": )" + c.settings + "}");
    run("/vault/saw.txt", "Saw uses uses uses uses uses");  // confidence 5 / 10
    EXPECT_NE(log.find("confidence: 50.00%"), std::string::npos) << log;
    // No endpoint in these schemas: an attempted step fails, and that is
    // not fatal. (The line announcing the attempt is written once a process.)
    EXPECT_EQ(err.find("[Vellumark] LLM extraction failed (non-fatal): LLM endpoint not configured\n") !=
                  std::string::npos,
              c.attempted)
        << c.settings << "\n" << err;
  }
  // The id joins the entity type and the name in lower case: Tool and Saw give tool-saw.
  auto saw = db::get_entity(vault.db_path(), "tool-saw");
  ASSERT_TRUE(saw.ok() && saw->has_value());
}

// Neither the file link nor the membership line depends on the schema. The file name and the first
// lines are those of the resume test below, yet no resume triples appear, so a schema that fails
// to load stops that step as well.
TEST_F(SemanticStage, ABrokenSchemaStillLinksTheFileAndItsMemberships) {
  add_person("person-xavier", "Xavier");
  use_schema("{\"entity_types\": []}");
  run("/vault/jane_doe_resume.txt", "Jane Doe\nExperience\nEducation\nAlpha Inc\nXavier member of Orbit-7\n");
  EXPECT_NE(err.find("[Vellumark] Failed to load extraction config: missing field `relationships` at line 1 "
                     "column 1, skipping semantic extraction\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(triples(), (std::vector<std::string>{"person-xavier | VOLUNTEERS_WITH | Orbit-7",
                                                 "profile-default | ATTENDED | file:/vault/jane_doe_resume.txt"}));
}

TEST_F(SemanticStage, ResumeStepRunsLast) {
  // A valid schema without types or relationships finds nothing by itself, so the two triples
  // checked below come from the resume step. AUTHOR_OF points to the bare file name and not to the
  // "file:" id that the ATTENDED link uses.
  use_schema(R"({"entity_types": [], "relationships": [], "extraction_settings": {"fast_only": true}})");
  run("/vault/jane_doe_resume.txt", "Jane Doe\nExperience\nEducation\nAlpha Inc\n");
  const auto all = triples();
  EXPECT_TRUE(has(all, "person-jane-doe | AUTHOR_OF | jane_doe_resume.txt"));
  EXPECT_TRUE(has(all, "person-jane-doe | WORKS_FOR | organization-alpha-inc"));
}

}  // namespace
