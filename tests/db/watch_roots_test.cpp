#include "db/watch_roots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using index_fixture::IndexTest;

class WatchRoots : public IndexTest {
 protected:
  std::string dir(const std::string& rel) {
    std::string path = vault.dir().str(rel);
    fs::create_directories(path);
    return path;
  }
  std::string add_outcome(const std::string& path, std::optional<std::string> label = std::nullopt) {
    auto r = db::add_watch_root(db(), path, label);
    return r.ok() ? r->dump() : "error: " + r.error().to_string_unredacted();
  }
};

TEST_F(WatchRoots, AddStoresTheTrimmedPathAndItsFolderName) {
  const std::string data = dir("data/vault");
  EXPECT_EQ(add_outcome(data + "/"), R"({"root_id":")" + data + R"(","label":"vault"})");
  const std::string other = dir("Über Ordner");
  EXPECT_EQ(add_outcome(other + "/\\/", "Mine"), R"({"root_id":")" + other + R"(","label":"Mine"})");
  auto listed = db::list_watch_roots(db());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  const auto& first = (*listed)[0];
  EXPECT_EQ(first["root_id"], data);
  EXPECT_EQ(first["label"], "vault");
  EXPECT_TRUE(first["enabled"].is_boolean());
  EXPECT_TRUE(first["missing"].is_boolean());
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["missing"], false);
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"root_id", "label", "added_at", "enabled", "missing"}));
}

TEST_F(WatchRoots, AddRefusesWhatIsNotAFolder) {
  test_support::write_file(vault.dir().str("file.txt"), "x");
  struct Case {
    std::string path, trimmed;
  } cases[] = {
      {"/", ""},
      {"//", ""},
      {vault.dir().str("absent") + "/", vault.dir().str("absent")},
      {vault.dir().str("file.txt"), vault.dir().str("file.txt")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(add_outcome(c.path), "error: Query execution failed: '" + c.trimmed + "' is not an existing directory")
        << c.path;
  EXPECT_TRUE(db::list_watch_roots(db()).value().empty());
}

TEST_F(WatchRoots, OverlapWithAnEnabledRootIsRefusedButLookAlikesPass) {
  const std::string data = dir("data");
  const std::string root = dir("data/vault");
  dir("data/vault/notes");
  dir("DATA/Vault");
  dir("data/vault2");
  ASSERT_TRUE(db::add_watch_root(db(), root).ok());
  for (const std::string& path : {root + "/notes", vault.dir().str("DATA/Vault"), data, root})
    EXPECT_EQ(add_outcome(path), "error: Query execution failed: '" + path +
                                     "' overlaps with the already-watched directory '" + root + "'")
        << path;
  EXPECT_EQ(db::add_watch_root(db(), vault.dir().str("data/vault2")).value()["root_id"], vault.dir().str("data/vault2"));
}

TEST_F(WatchRoots, DisabledRootDoesNotBlockAndReAddingEnablesIt) {
  const std::string root = dir("vault");
  dir("vault/inner");
  sql("INSERT INTO watch_roots (root_id, label, added_at, enabled, missing) VALUES ('" + root +
      "', 'old', '2000-01-01 00:00:00', 0, 1)");
  sql("INSERT INTO watch_roots (root_id, label, added_at) VALUES ('/elsewhere', NULL, '2001-01-01 00:00:00')");
  ASSERT_TRUE(db::add_watch_root(db(), root + "/inner").ok());
  sql("DELETE FROM watch_roots WHERE root_id = '" + root + "/inner'");
  ASSERT_TRUE(db::add_watch_root(db(), root).ok());
  auto listed = db::list_watch_roots(db()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["root_id"], "/elsewhere");
  EXPECT_TRUE(listed[0]["label"].is_null());
  EXPECT_EQ(listed[1]["root_id"], root);  // new added_at: now last
  EXPECT_EQ(listed[1]["label"], "vault");
  EXPECT_EQ(listed[1]["enabled"], true);
  EXPECT_EQ(listed[1]["missing"], false);
}

TEST_F(WatchRoots, ContainsComparesWholeComponentsIgnoringCase) {
  struct Case {
    const char* root;
    const char* path;
    bool contains;
  } cases[] = {
      {"/Vault/Notes", "/vault/notes/a.md", true},
      {"/Vault/Notes", "/vault/notes/", true},
      {"/Vault/Notes", "/vault/notes2", false},
      {"/vault", "/vault2/a.md", false},
      {"/a/b", "/A/B", true},
      {"/a/b//", "/a/b", true},
      {"C:\\Vault", "C:\\Vault\\a.md", false},  // only "/" separates after the root
      {"C:\\Vault", "C:\\Vault/a.md", true},
      {"/Über", "/über/café.md", true},
      {"/v", "/v", true},
      {"/v/a", "/v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::root_contains(c.root, c.path), c.contains) << c.root << " " << c.path;
}

TEST_F(WatchRoots, ConcurrentOverlappingAddsLetOnlyOneThrough) {
  const std::string parent = dir("race");
  std::vector<std::string> paths{parent};
  for (int idx = 0; idx < 7; ++idx) paths.push_back(dir("race/child" + std::to_string(idx)));
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (const auto& path : paths)
    threads.emplace_back([&, path] {
      if (db::add_watch_root(db(), path).ok()) ++added;
    });
  for (auto& t : threads) t.join();
  // The children do not overlap one another, only the parent: either the
  // parent alone got in, or only children did.
  auto listed = db::list_watch_roots(db()).value();
  EXPECT_EQ(static_cast<int>(listed.size()), added.load());
  bool has_parent = false;
  for (const auto& root : listed) has_parent |= root["root_id"] == parent;
  if (has_parent) {
    EXPECT_EQ(listed.size(), 1u);
  }
}

}  // namespace
