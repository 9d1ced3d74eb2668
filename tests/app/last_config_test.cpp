/*
 * Checks how the remembered configuration is parsed, reported, written and replaced, mostly
 * through real files in a throwaway folder. The fixture points VELLUMARK_CONFIG_DIR at that
 * folder, so the app functions, which take no path here, and the tests' own file() and previous()
 * meet at the same two files. Cases without files feed text straight to the parser, the checker
 * and the serializer; the others mostly seed the file, persist, and compare the result as raw text
 * or as a struct. Where a case changes state of the whole process (umask, working folder, size
 * limit), it puts that back before looking at the files.
 */
#include "app/last_config.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/data_dir.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::LastKnownConfig;
using test_support::read_file;
using test_support::write_file;

class LastConfig : public ::testing::Test {
 protected:
  fs::path file() const { return base.path() / "VellumarkVault" / "last_config.json"; }
  fs::path previous() const { return base.path() / "VellumarkVault" / "last_config.previous.json"; }
  test_support::TempDir base;
  // Must stay declared after base: members are initialized in declaration order, and this
  // initializer reads base.str().
  test_support::ScopedEnv config_dir{"VELLUMARK_CONFIG_DIR", base.str()};
};

TEST(BaseFolder, EnvironmentThenLocalDataFolder) {
  // Asked of GLib, not written out, because the folder differs by machine and account.
  const std::string data_home = g_get_user_data_dir();
  struct Case {
    const char* value;  // null: unset
    std::string expected;
  } cases[] = {
      {"/srv/vellumark", "/srv/vellumark"},
      {"", ""},                  // set but empty: relative to the working folder
      {"/srv/\xff\xfe", data_home},  // not UTF-8: counts as unset
      {nullptr, data_home},
  };
  for (const auto& c : cases) {
    std::string value = c.value ? c.value : "";
    // A null pointer unsets the variable, while a pointer to "" sets it to nothing. The table
    // expects different folders for the two, so they must not be merged.
    test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", c.value ? &value : nullptr);
    EXPECT_EQ(platform::config_base_dir().string(), c.expected) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(platform::base_dir(), c.expected);
  }
  // An empty base must give relative paths. Joining with a plain "/" would yield
  // "/VellumarkVault/last_config.json", at the root of the file system.
  std::string empty;
  test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", empty);
  EXPECT_EQ(app::last_config_path(), fs::path("VellumarkVault/last_config.json"));
  EXPECT_EQ(platform::default_db_path(), "RodazavurAdure/memory.db");
}

TEST(LastConfigFormat, ParsesOnlyWellFormedRecords) {
  // Both required members in good form, shared by most rows, so that a refusal can only come from
  // what the row adds around them.
  const std::string paths = R"("db_path": "/d/memory.db", "watch_path": "/v")";
  struct Case {
    std::string text;
    // nullopt means the whole record is refused: one optional member of a wrong type or range
    // spoils it, even when both paths are good. Null and absent members both give an empty
    // optional, and the port's bounds are inclusive, so 0 and 65535 pass while -1 and 65536 do
    // not.
    std::optional<LastKnownConfig> expected;
  } cases[] = {
      {"{" + paths + "}", LastKnownConfig{"/d/memory.db", "/v", {}, {}, {}}},
      {"{" + paths + R"(, "mcp_port": 3100, "mcp_enabled": false, "mcp_lan_access": true, "extra": [1]})",
       LastKnownConfig{"/d/memory.db", "/v", 3100, false, true, common::Json::parse(R"({"extra":[1]})")}},
      {"{" + paths + R"(, "mcp_port": null, "mcp_enabled": null, "mcp_lan_access": null})",
       LastKnownConfig{"/d/memory.db", "/v", {}, {}, {}}},
      {"{" + paths + R"(, "mcp_port": 0})", LastKnownConfig{"/d/memory.db", "/v", 0, {}, {}}},
      {"{" + paths + R"(, "mcp_port": 65535})", LastKnownConfig{"/d/memory.db", "/v", 65535, {}, {}}},
      {"  {" + paths + "} \n\t ", LastKnownConfig{"/d/memory.db", "/v", {}, {}, {}}},
      {"{" + paths + R"(, "mcp_port": 65536})", std::nullopt},
      {"{" + paths + R"(, "mcp_port": -1})", std::nullopt},
      {"{" + paths + R"(, "mcp_port": 3001.5})", std::nullopt},
      {"{" + paths + R"(, "mcp_port": "3001"})", std::nullopt},
      {"{" + paths + R"(, "mcp_enabled": "false"})", std::nullopt},
      {"{" + paths + R"(, "mcp_lan_access": 1})", std::nullopt},
      {R"({"db_path": "/d/memory.db"})", std::nullopt},
      {R"({"db_path": 7, "watch_path": "/v"})", std::nullopt},
      {R"({"db_path": "/d", "watch_path": null})", std::nullopt},
      {"{" + paths + "} x", std::nullopt},
      {"{" + paths + "}{}", std::nullopt},
      {"{" + paths, std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {"{\"db_path\": \"/d/\xff\", \"watch_path\": \"/v\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parse_last_known_config(c.text), c.expected) << c.text;
}

// A file that cannot be used is refused with where and what, as a person
// would look for it in the file.
TEST(LastConfigFormat, AnUnusableFileSaysTheLineAndTheMember) {
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {"{\n  \"db_path\": \"/d\",\n  \"watch_path\": \"/v\",\n  \"mcp_port\": \"3999\"\n}",
       "line 4: \"mcp_port\" must be a whole number from 0 to 65535 or null, not \"3999\""},
      {"{\n  \"db_path\": 42,\n  \"watch_path\": \"/v\"\n}", "line 2: \"db_path\" must be a text (a path), not 42"},
      {"{\"db_path\": \"/d\", \"watch_path\": \"/v\",\n\"mcp_port\": 70000}",
       "line 2: \"mcp_port\" must be a whole number from 0 to 65535 or null, not 70000"},
      {"{\"db_path\": \"/d\", \"watch_path\": \"/v\",\n\n \"mcp_lan_access\" : \"yes\"}",
       "line 3: \"mcp_lan_access\" must be true, false or null, not \"yes\""},
      {"{\"db_path\": \"/d\"}", "\"watch_path\" is missing"},
      {"[1]", "line 1: the file must hold one JSON object"},
      {"\xff", "it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto checked = app::check_last_known_config(c.text);
    ASSERT_FALSE(checked.ok()) << c.text;
    EXPECT_EQ(checked.error(), c.problem);
  }
  // Bad JSON: the line of the fault, and the parser's words for it.
  for (const auto& [text, line] : {std::pair<std::string, std::string>{"{\n  \"db_path\": \"/d\",\n  \"watch_pa", "line 3: "},
                                   {"{\"db_path\": \"/d\", \"watch_path\": \"/v\"}\n\nx", "line 3: "},
                                   {"", "line 1: "}}) {
    auto checked = app::check_last_known_config(text);
    ASSERT_FALSE(checked.ok()) << text;
    EXPECT_EQ(checked.error().rfind(line + "not valid JSON (", 0), 0u) << checked.error();
  }
}

TEST_F(LastConfig, MembersOfOtherKeysSurviveEverySave) {
  write_file(file(), R"({"db_path": "/d/memory.db", "watch_path": "/v", "mcp_port": 3001, "theme": {"dark": true},
 "mcp_enabled": true, "later": [1, 2]})");
  ASSERT_TRUE(app::persist_last_known_config("/e/memory.db", "/w", 3100).ok());
  // The five known members come first in fixed order, then the others. The seeded file has no
  // mcp_lan_access, and it is written as null: the false that a first persist writes is not
  // applied to an existing readable file.
  EXPECT_EQ(read_file(file()),
            "{\n  \"db_path\": \"/e/memory.db\",\n  \"watch_path\": \"/w\",\n  \"mcp_port\": 3100,\n"
            "  \"mcp_enabled\": true,\n  \"mcp_lan_access\": null,\n  \"theme\": {\n    \"dark\": true\n  },\n"
            "  \"later\": [\n    1,\n    2\n  ]\n}");
  // A switch changed on its own keeps them too.
  auto config = app::read_last_known_config();
  ASSERT_TRUE(config);
  // The other way to save: change one field of what was read and write the struct back. It keeps
  // foreign members only because reading put them in others.
  config->mcp_enabled = false;
  ASSERT_TRUE(app::write_last_known_config(*config).ok());
  EXPECT_EQ(app::read_last_known_config()->others, common::Json::parse(R"({"theme":{"dark":true},"later":[1,2]})"));
  // The desktop command's reply holds the five members alone.
  EXPECT_EQ(config->to_json().size(), 5u);
}

TEST_F(LastConfig, LoadNamesTheFileOfAFault) {
  // No file at all is a success with an empty value, which callers can tell apart from a file that
  // is there but faulty.
  EXPECT_EQ(app::load_last_known_config().value(), std::nullopt);
  write_file(file(), "{\"db_path\": \"/d\",\n\"watch_path\": null}");
  auto loaded = app::load_last_known_config();
  ASSERT_FALSE(loaded.ok());
  // The loader puts the file's path and a comma before the checker's own message.
  EXPECT_EQ(loaded.error(), file().string() + ", line 2: \"watch_path\" must be a text (a path), not null");
  write_file(file(), "{\"db_path\": \"/d\", \"watch_path\": \"/v\"}");
  EXPECT_EQ(app::load_last_known_config().value(), (LastKnownConfig{"/d", "/v", {}, {}, {}}));
}

TEST(LastConfigFormat, WrittenFormIsPrettyWithNullsAndNoFinalNewline) {
  // Covers the escaping rules as well: the accented letter is written as itself, the quotes get a
  // backslash, and an empty optional appears as null instead of being left out.
  EXPECT_EQ(app::serialize_last_known_config({"/d/m\u00e9moire.db", "/v \"q\"", 3001, std::nullopt, false}),
            "{\n"
            "  \"db_path\": \"/d/m\u00e9moire.db\",\n"
            "  \"watch_path\": \"/v \\\"q\\\"\",\n"
            "  \"mcp_port\": 3001,\n"
            "  \"mcp_enabled\": null,\n"
            "  \"mcp_lan_access\": false\n"
            "}");
}

TEST_F(LastConfig, FirstPersistCreatesTheFileWithDefaultSwitches) {
  EXPECT_FALSE(app::read_last_known_config().has_value());
  ASSERT_TRUE(app::persist_last_known_config("/d/memory.db", "/vault", 3001).ok());
  // Network access is stored as an explicit false. A null would not do, since the network setting
  // treats a remembered configuration without a value as on.
  EXPECT_EQ(read_file(file()),
            "{\n  \"db_path\": \"/d/memory.db\",\n  \"watch_path\": \"/vault\",\n  \"mcp_port\": 3001,\n"
            "  \"mcp_enabled\": null,\n  \"mcp_lan_access\": false\n}");
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_EQ(app::read_last_known_config(), (LastKnownConfig{"/d/memory.db", "/vault", 3001, std::nullopt, false}));
}

TEST_F(LastConfig, PreviousCopyOnlyWhenTheDatabaseChanges) {
  // Odd formatting on purpose: the previous copy must keep the text verbatim.
  const std::string stored =
      R"({"db_path":"/Home/U/Memory.db/","watch_path":"/v","mcp_port":4000,"mcp_enabled":false,"mcp_lan_access":true, "note":1})";
  const common::Json note = common::Json::parse(R"({"note":1})");  // kept, as every member of another key
  // Three spellings of the stored path, differing in letter case, separators and trailing slashes.
  // Each normalises to /home/u/memory.db, as "/Home/U/Memory.db/" does, so none counts as another
  // database.
  for (const std::string same : {"/home/u/memory.db", "\\Home\\U\\Memory.db", "/Home/U/Memory.db///"}) {
    // Seeded anew each round, because the persist call below replaces the text.
    write_file(file(), stored);
    ASSERT_TRUE(app::persist_last_known_config(same, "/v2", 3100).ok());
    EXPECT_FALSE(fs::exists(previous())) << same;
    // The path is stored as the caller spelled it; normalising serves the comparison alone. Port
    // and watch path come from the call, the two switches and the note from the old file.
    EXPECT_EQ(app::read_last_known_config(), (LastKnownConfig{same, "/v2", 3100, false, true, note})) << same;
  }

  write_file(file(), stored);
  ASSERT_TRUE(app::persist_last_known_config("/other/memory.db", "/v3", 3200).ok());
  EXPECT_EQ(read_file(previous()), stored);
  // The switches survive a change of database.
  EXPECT_EQ(app::read_last_known_config(), (LastKnownConfig{"/other/memory.db", "/v3", 3200, false, true, note}));

  // A malformed current file is not kept and gives the default switches.
  write_file(file(), "{ torn");
  ASSERT_TRUE(app::persist_last_known_config("/third/memory.db", "/v4", 3300).ok());
  // Still the copy from the step before: the torn text must not push out the last good one.
  EXPECT_EQ(read_file(previous()), stored);
  // Nothing could be read from the torn file, so the note is gone and the switches are those of a
  // first persist.
  EXPECT_EQ(app::read_last_known_config(), (LastKnownConfig{"/third/memory.db", "/v4", 3300, std::nullopt, false}));
}

TEST_F(LastConfig, BothCopiesAreOwnerOnlyUnderAnOpenUmask) {
  // Under this mask a file created with the usual 0666 would end up 0644, readable by everyone.
  // The 0600 expected below must therefore come from the writer itself.
  const mode_t old_mask = ::umask(022);
  write_file(file(), R"({"db_path":"/a.db","watch_path":"/v","mcp_port":1,"mcp_enabled":null,"mcp_lan_access":false})");
  // The result is held in a variable so that the mask is restored before an assertion can leave
  // the test.
  const bool persisted = app::persist_last_known_config("/b.db", "/v", 3001).ok();
  ::umask(old_mask);
  ASSERT_TRUE(persisted);
  for (const fs::path& path : {file(), previous()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 0777 drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST(SameDbPath, NormalisedComparison) {
  // Letter case is folded beyond ASCII, as the accented row shows. The comparison does not resolve
  // "." segments, so "/a/./memory.db" counts as another database.
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"/a/memory.db", "/a/memory.db", true},
      {"/A/MEMORY.DB", "/a/memory.db", true},
      {"C:\\Users\\X\\memory.db", "c:/users/x/memory.db", true},
      {"/a/memory.db//", "/a/memory.db", true},
      {"/\u00c9T\u00c9/m.db", "/\u00e9t\u00e9/m.db", true},
      {"/a/memory.db", "/a/memory2.db", false},
      {"/a/./memory.db", "/a/memory.db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::same_db_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(LastConfig, StatusForTheDesktopCommand) {
  const fs::path db = base.path() / "memory.db", vault = base.path() / "vault";
  fs::create_directories(vault);
  write_file(db, "x");
  // Serialized directly, because a first persist would store false for network access and the null
  // in the reply could not be tested.
  write_file(file(), app::serialize_last_known_config({db.string(), vault.string(), 3001, true, std::nullopt}));

  auto status = app::get_last_known_config();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->dump(), R"({"db_path":")" + db.string() + R"(","watch_path":")" + vault.string() +
                                   R"(","mcp_port":3001,"mcp_enabled":true,"mcp_lan_access":null,"db_exists":true})");

  // A missing database does not hide the remembered configuration; the reply only says so in
  // db_exists.
  fs::remove(db);
  status = app::get_last_known_config();
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_FALSE((**status)["db_exists"].get<bool>());

  // The watch folder is what decides: the database was already gone in the step before, and the
  // status still had a value then.
  fs::remove(vault);
  status = app::get_last_known_config();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->has_value());

  // No file, or a folder in its place: nothing remembered.
  fs::remove(file());
  EXPECT_FALSE(app::get_last_known_config().value().has_value());
  // Reading a folder as a file fails, yet the command still answers with success and no value.
  fs::create_directories(file());
  EXPECT_FALSE(app::get_last_known_config().value().has_value());
}

TEST_F(LastConfig, EmptyBaseFolderMeansTheWorkingFolder) {
  const auto old_cwd = fs::current_path();
  fs::current_path(base.path());
  {
    std::string empty;
    test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", empty);
    // EXPECT, not ASSERT: a failure must not leave the test before the working folder is put back.
    EXPECT_TRUE(app::persist_last_known_config("/d/memory.db", "/v", 3001).ok());
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::is_regular_file(file()));
}

// Writes that run out of room (here: a file-size limit) must fail without
// touching the file already there; a truncate-and-write in place would leave
// a torn file, which reads as absent and resets the switches the next time.
TEST_F(LastConfig, FailedConfigWriteKeepsConnectorSwitchedOff) {
  // The switch that is off is what is at stake. If the file became unreadable, the next persist
  // would write null in its place.
  const std::string stored =
      app::serialize_last_known_config({"/d/memory.db", "/v", 3001, /*mcp_enabled=*/false, /*lan=*/false});
  write_file(file(), stored);

  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. Once ignored, a write past the limit returns an error
  // that the code under test can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old_limit;
  // Only the soft limit is lowered, so an unprivileged process may raise it again. Sixteen bytes
  // are fewer than any configuration needs.
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto failed = app::persist_last_known_config("/other/memory.db", "/v2", 3100);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("cannot write"), std::string::npos) << failed.error();
  EXPECT_EQ(read_file(file()), stored);
  // A failed write must also clear away its temporary file, or such files would pile up beside the
  // configuration.
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  // The same call succeeds once the limit is lifted, and it takes the switch from the file that
  // the failure left intact.
  ASSERT_TRUE(app::persist_last_known_config("/other/memory.db", "/v2", 3100).ok());
  auto now = app::read_last_known_config();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->mcp_enabled, false);
}

TEST_F(LastConfig, ConcurrentWritersNeverLeaveATornFile) {
  // The file has to exist before the reader starts, since an absent file would count as unreadable
  // too.
  ASSERT_TRUE(app::persist_last_known_config("/d/memory.db", "/v", 3001).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  // An empty read means a missing or a torn file, so replacing the file must never leave a moment
  // without a complete one.
  std::thread reader([&] {
    while (!stop)
      if (!app::read_last_known_config()) ++unreadable;
  });
  std::vector<std::thread> writers;
  // Four writers of 25 rounds make 100 replacements. Which one ends up last does not matter.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int round = 0; round < 25; ++round)
        (void)app::persist_last_known_config("/d/memory.db", "/vault/" + std::to_string(w), 3001);
    });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps polling through all their writes.
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
}

}  // namespace
