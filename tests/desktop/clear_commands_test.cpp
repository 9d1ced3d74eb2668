/*
 * Runs the clear command through the bridge against a vault with one indexed note, a timeline
 * event, facts files and a stale profile, and checks what a refusal leaves alone and what a
 * confirmed clear removes and rebuilds. The fixture plants that state through the store and the
 * watcher's handler, and the tests then send their commands through the bridge. The clear answers
 * before its rescan has finished, so the index is checked again only once the rescan's closing
 * line shows up on standard output. The duplicate report is tested here too and does not involve
 * the clear.
 */
#include <gtest/gtest.h>

#include "db/graph_entities.hpp"
#include "db/timeline.hpp"
#include "desktop_fixture.hpp"
#include "db/watch_roots.hpp"

using common::Json;
using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

class ClearCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::add_watch_root(env.vault.db, env.vault.vault_dir).ok());
    note = env.vault.file("note.md", "# A note\n\nSomething worth finding again.");
    ingestion::handle_watch_path(note, env.vault.db, env.events.handle());
    ASSERT_TRUE(env.vault.indexed(note));
    ASSERT_TRUE(db::insert_timeline_event(env.vault.db, "Note", "kept until the clear", std::nullopt).ok());
    // The folder sits under the private base folder that DesktopEnv names in the environment,
    // which is where the clear finds the facts files.
    facts = env.base_dir() / "RodazavurAdurePrivate";
    test_support::write_file(facts / "facts.md", "# Facts");
    test_support::write_file(facts / ".facts.md.exported", "digest");
    test_support::write_file(env.vault.vault_dir + "/profile.md", "stale profile");
  }
  std::size_t chunks_of(const std::string& path) {
    Outcome chunks = env.invoke("get_file_chunks", {{"filePath", path}});
    EXPECT_TRUE(chunks.resolved) << chunks.value.dump();
    return chunks.value.size();
  }

  DesktopEnv env;
  std::string note;
  fs::path facts;
};

TEST_F(ClearCommands, NoLeavesEverythingAsItWas) {
  env.answer_yes(false);
  EXPECT_EQ(env.rejected("clear_database"), "Clear database cancelled: not confirmed.");
  // The whole list is compared, so a "no" must end the command before any other recorded service
  // runs.
  EXPECT_EQ(env.calls(), std::vector<std::string>{"confirm Clear Database"});
  EXPECT_TRUE(env.vault.indexed(note));
  EXPECT_TRUE(fs::exists(facts / "facts.md"));
  EXPECT_EQ(test_support::read_file(env.vault.vault_dir + "/profile.md"), "stale profile");
  EXPECT_EQ(env.events.named("vault-data-changed"), 0u);
}

TEST_F(ClearCommands, ClearThenRescanRebuildsTheIndexFromTheFiles) {
  // The chunk viewer matches the stored path exactly.
  EXPECT_GT(chunks_of(note), 0u);
  // A trailing slash or another letter case still resolves, but to an empty list instead of an
  // error.
  EXPECT_EQ(chunks_of(note + "/"), 0u);
  EXPECT_EQ(chunks_of(env.vault.vault_dir + "/NOTE.md"), 0u);

  // Capturing starts before the clear, because the background rescan could otherwise print its
  // line unseen.
  watcher_test::StdoutFile out{env.vault.scratch / "out.txt"};
  EXPECT_EQ(env.invoke("clear_database").value, Json("Database cleared and vault rescan started"));
  EXPECT_FALSE(fs::exists(facts / "facts.md"));
  EXPECT_FALSE(fs::exists(facts / ".facts.md.exported"));
  EXPECT_NE(test_support::read_file(env.vault.vault_dir + "/profile.md"), "stale profile");
  auto profile = db::get_entity(env.vault.db, "profile-default");
  ASSERT_TRUE(profile && *profile);
  EXPECT_EQ((**profile)["display_name"], "My Profile");

  bool saw_event = false;
  for (const auto& [name, payload] : env.events.all()) {
    if (name != "vault-data-changed") continue;
    saw_event = true;
    EXPECT_EQ(payload["areas"], Json::array({"all"}));
    EXPECT_EQ(payload["tool"], "clear_database");
    EXPECT_EQ(payload["summary"], "Database cleared \u2014 full vault rescan started");
  }
  // Without this flag the loop above would pass even if no such event had been sent.
  EXPECT_TRUE(saw_event);

  ASSERT_TRUE(watcher_test::eventually([&] { return out.has("Vault rescan completed for "); })) << out.text();
  watcher_test::VaultEnv::settle();
  EXPECT_TRUE(env.vault.indexed(note));
  EXPECT_GT(chunks_of(note), 0u);
  Outcome files = env.invoke("get_ingested_files");
  ASSERT_TRUE(files.resolved);
  bool listed = false;
  for (const auto& file : files.value) listed |= file["path"] == note;
  EXPECT_TRUE(listed) << files.value.dump();
}

TEST_F(ClearCommands, DuplicateReportAnswersWithOrWithoutABudget) {
  for (const Json& args : {Json::object(), Json{{"hashBudgetMb", 0}}, Json{{"hashBudgetMb", 100000}}}) {
    Outcome report = env.invoke("get_duplicate_report", args);
    ASSERT_TRUE(report.resolved) << report.value.dump();
    EXPECT_TRUE(report.value.is_object()) << args.dump();
  }
}

}  // namespace
