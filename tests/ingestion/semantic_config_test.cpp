// The extraction schema: where it is sought, the strict reader, the default.
#include "ingestion/semantic/extraction_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfg = ingestion::semantic_extraction::config;
using test_support::write_file;

// A home, a configuration folder and a working directory of the test's own,
// so that no file of the machine is read.
class ConfigPlaces : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so dir already exists when the three
  // variables are pointed into it. A null pointer leaves USERPROFILE unset, and the last fallback
  // of the home lookup, tested further down, needs that.
  ConfigPlaces()
      : home_env("HOME", dir.str("home")),
        xdg_env("XDG_CONFIG_HOME", dir.str("xdg")),
        profile_env("USERPROFILE", nullptr) {
    // The working directory must exist before it is entered, because current_path throws on a
    // missing folder.
    fs::create_directories(dir.path() / "cwd");
    // Saved before the move, since afterwards the old directory could no longer be asked for.
    old_cwd = fs::current_path();
    fs::current_path(dir.path() / "cwd");
  }
  // This body runs before the members are destroyed, so the process has left the temporary folder
  // by the time dir goes away.
  ~ConfigPlaces() override { fs::current_path(old_cwd); }

  // Lies below XDG_CONFIG_HOME as set by the constructor, the first location searched.
  std::string os_config() const { return dir.str("xdg/vellumark/vellumark_config.json"); }
  std::string dot_config() const { return dir.str("home/.vellumark/config.json"); }
  // The absolute form of a path that the loader itself knows and logs as the bare
  // vellumark_config.json.
  std::string cwd_config() const { return dir.str("cwd/vellumark_config.json"); }

  // Runs the loader with both output streams captured. Each call overwrites log and err, so a test
  // that loads twice has to check the first messages before the second call.
  common::Result<ingestion::semantic_extraction::EntityExtractionConfig, ingestion::semantic_extraction::ConfigError>
  load() {
    test_support::CaptureStdout out;
    testing::internal::CaptureStderr();
    auto r = cfg::load_extraction_config();
    err = testing::internal::GetCapturedStderr();
    log = out.finish();
    return r;
  }

  // Declared first because the variables below take their values from it; it is therefore also
  // destroyed after them.
  test_support::TempDir dir;
  test_support::ScopedEnv home_env, xdg_env, profile_env;
  fs::path old_cwd;
  std::string log, err;
};

// The smallest useful schema: one type, and settings left empty because each of them is optional.
// The three top-level keys themselves are required.
constexpr const char* kOneType =
    R"({"entity_types": [{"id": "Tool", "patterns": ["uses"], "examples": ["Hammer"]}],
        "relationships": [], "extraction_settings": {}})";

TEST_F(ConfigPlaces, WithoutAnyFileTheBuiltInDefaultIsUsed) {
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(log, "[Vellumark] No user config found, using default schema\n");
  EXPECT_EQ(err, "");
  // The sizes are asserted, not just expected, because the lines below index into both lists.
  ASSERT_EQ(config->entity_types.size(), 4u);
  ASSERT_EQ(config->relationships.size(), 5u);
  EXPECT_EQ(config->entity_types[1].id, "Organization");
  EXPECT_EQ(config->relationships[1].patterns[3], "spent.*years at");
  const auto& settings = config->extraction_settings;
  EXPECT_EQ(settings.fast_only, false);
  EXPECT_EQ(settings.llm_model, "local-model");
  EXPECT_EQ(settings.llm_cost_limit, "$1.00");
  EXPECT_EQ(settings.confidence_threshold, 0.65);
  // The endpoint is optional, so its presence is settled before it is dereferenced.
  ASSERT_TRUE(settings.llm_endpoint);
  EXPECT_TRUE(settings.llm_endpoint->find("127.0.0.1:1234/v1/chat/completions") != std::string::npos);
}

TEST_F(ConfigPlaces, TheFirstExistingLocationIsReadAndNoOther) {
  // This text cannot be parsed, so a successful load proves that the search stopped at the home
  // location and did not go on to this file.
  write_file(cwd_config(), "not json at all");
  write_file(dot_config(), kOneType);
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->entity_types[0].id, "Tool");
  EXPECT_EQ(log, "[Vellumark] Loading extraction config from: " + dot_config() + " (~/.vellumark/)\n");

  // Both earlier files stay in place. The empty type list shows that the winning file is taken
  // alone: the Tool type of the home file is not merged in.
  write_file(os_config(), R"({"entity_types": [], "relationships": [], "extraction_settings": {"fast_only": true}})");
  config = load();
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->entity_types.empty());
  EXPECT_EQ(log, "[Vellumark] Loading extraction config from: " + os_config() + " (OS config dir)\n");
}

TEST_F(ConfigPlaces, ABrokenOrUnreadableFileHidesTheDefault) {
  // A folder counts as an existing location, so the search ends here and reading it fails. The
  // caller gets that error and not the built-in schema.
  fs::create_directories(cwd_config());  // a folder where the file should be
  auto config = load();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message, "Is a directory");
  // The location is logged before the read is tried, so the user learns which path caused the
  // error.
  EXPECT_EQ(log, "[Vellumark] Loading extraction config from: vellumark_config.json (CWD (legacy))\n");

  // The folder has to go first, as a file cannot be written under the same name. It is empty,
  // which fs::remove requires.
  fs::remove(cwd_config());
  // The stray closing brace is the 19th character: the key with its quotes takes columns 2 to 15,
  // the colon 16, the space 17 and the bracket 18.
  write_file(cwd_config(), "{\"entity_types\": [}");
  config = load();
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.error().message.find("line 1, column 19"), std::string::npos) << config.error().message;
}

TEST_F(ConfigPlaces, TheHomeLocationFollowsHomeThenUserProfile) {
  // The list is computed anew at each call, so every check below sees the environment as it stands
  // at that moment. Index 1 is the home location.
  auto dot_location = [] { return cfg::config_search_locations().at(1); };
  EXPECT_EQ(dot_location().path, dot_config());
  EXPECT_EQ(dot_location().label, "~/.vellumark/");
  {
    // An empty HOME still counts as set. It gives a path at the root and does not fall through to
    // the next source, which would have left a tilde in front.
    test_support::ScopedEnv empty_home("HOME", std::string());
    EXPECT_EQ(dot_location().path, "/.vellumark/config.json");
  }
  {
    // USERPROFILE is consulted only once HOME is unset. Both changes end with the block, and the
    // next one relies on USERPROFILE being unset again.
    test_support::ScopedEnv no_home("HOME", nullptr);
    test_support::ScopedEnv profile("USERPROFILE", std::string("/profiles/u"));
    EXPECT_EQ(dot_location().path, "/profiles/u/.vellumark/config.json");
  }
  {
    // With neither variable set the tilde stays in the path as a plain character; nothing expands
    // it.
    test_support::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(dot_location().path, "~/.vellumark/config.json");
  }
  {
    // Without XDG_CONFIG_HOME the first location falls back to .config below HOME, which by now
    // points into the test's folder again.
    test_support::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(cfg::config_search_locations().front().path, dir.str("home/.config/vellumark/vellumark_config.json"));
  }
  auto all = cfg::config_search_locations();
  ASSERT_EQ(all.size(), 4u);
  // Only the label is checked, since the path depends on where the test program happens to lie.
  EXPECT_EQ(all[2].label, "executable dir");
  EXPECT_EQ(all[3].path, "vellumark_config.json");
}

TEST(ExtractionConfigReader, ErrorsNameTheKeyAndThePlace) {
  struct Case {
    const char* json;
    const char* error;  // empty: the text is valid
  };
  // Positions follow the kind of value. Missing fields, maps and sequences are placed at the
  // opening bracket, strings and null at their last character, and a number one past its last
  // digit: the 1 stands in column 85 and is reported at 86. A struct may also be written as a
  // sequence, but then each element must be there, with null for the optional ones.
  const Case cases[] = {
      {R"({"entity_types": [], "relationships": []})", "missing field `extraction_settings` at line 1 column 1"},
      {R"({"entity_types": [], "relationships": [], "extraction_settings": {}})", ""},
      {"{\"entity_types\": [{\"id\": \"A\", \"patterns\": [],\n \"id\": \"B\"}], \"relationships\": [], "
       "\"extraction_settings\": {}}",
       "duplicate field `id` at line 2 column 5"},
      {R"({"entity_types": [{"patterns": []}], "relationships": [], "extraction_settings": {}})",
       "missing field `id` at line 1 column 19"},
      {R"({"entity_types": [], "relationships": [], "extraction_settings": {"llm_cost_limit": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 86"},
      {R"({"entity_types": [], "relationships": [], "extraction_settings": {"fast_only": "yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 84"},
      {R"({"entity_types": [{"id": null, "patterns": []}], "relationships": [], "extraction_settings": {}})",
       "invalid type: null, expected a string at line 1 column 29"},
      {R"({"entity_types": [["A", ["x"]]], "relationships": [], "extraction_settings": {}})",
       "invalid length 2, expected struct EntityTypeConfig with 4 elements at line 1 column 19"},
      {R"({"entity_types": [["A", ["x"], null, null]], "relationships": [["R", "A", "A", ["r"]]],
          "extraction_settings": [null, false, null, null, null, null, null, null, null]})",
       ""},
      {R"("just a string")", "invalid type: string \"just a string\", expected struct EntityExtractionConfig at "
                             "line 1 column 15"},
      {R"({"entity_types": {}, "relationships": [], "extraction_settings": {}})",
       "invalid type: map, expected a sequence at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = cfg::parse_extraction_config(c.json);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error().message;
    } else {
      // Asserted because error() is read next; a case that wrongly parses ends the whole test.
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
}

TEST(ExtractionConfigReader, OptionalKeysNullsUnknownKeysAndNumbers) {
  // Unknown keys are skipped together with whatever is nested in them. Null reads like an absent
  // key for optional fields, and a whole number is accepted where a real one is wanted.
  auto r = cfg::parse_extraction_config(R"({
    "comment": {"anything": [1, 2, {"deep": [[[[[[[[[[]]]]]]]]]]}]},
    "entity_types": [{"id": "A", "patterns": ["p"], "examples": null, "extract_metadata": ["name"]}],
    "relationships": [{"name": "R", "subject_type": "A", "object_type": "A", "patterns": []}],
    "extraction_settings": {"fastonly": true, "confidence_threshold": 1, "llm_model": null}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->entity_types[0].examples);
  EXPECT_EQ(r->entity_types[0].extract_metadata, std::vector<std::string>{"name"});
  EXPECT_FALSE(r->extraction_settings.fast_only);  // the misspelled key is ignored
  EXPECT_EQ(r->extraction_settings.confidence_threshold, 1.0);
  EXPECT_FALSE(r->extraction_settings.llm_model);
}

TEST(ExtractionConfigReader, UnknownRelationshipTypesOnlyWarn) {
  auto r = cfg::parse_extraction_config(R"({"entity_types": [{"id": "Person", "patterns": []}],
    "relationships": [{"name": "KNOWS", "subject_type": "person", "object_type": "Person", "patterns": []}],
    "extraction_settings": {}})");
  ASSERT_TRUE(r.ok());
  // Capturing begins after the parse, so the expected text holds the output of the two validations
  // alone.
  testing::internal::CaptureStderr();
  // Ids are compared with regard to case: "person" is unknown while "Person" is found, which makes
  // one warning.
  cfg::validate_config(*r);
  // With no types left both ends are unknown, adding two warnings, subject before object, and
  // three in all.
  r->entity_types.clear();
  cfg::validate_config(*r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Vellumark] Warning: Relationship KNOWS references unknown subject type: person\n"
            "[Vellumark] Warning: Relationship KNOWS references unknown subject type: person\n"
            "[Vellumark] Warning: Relationship KNOWS references unknown object type: Person\n");
  // Validation reports but does not repair: the relationship stays in the schema.
  EXPECT_EQ(r->relationships.size(), 1u);
}

}  // namespace
