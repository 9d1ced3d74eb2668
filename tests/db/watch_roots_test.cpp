/*
 * Checks the folders the program watches: adding, listing, removing and replacing them, and
 * choosing the primary one. Paths are trimmed and compared by whole components without regard to
 * case, which decides both overlap between roots and which indexed files belong to a root. The
 * first fixture covers adding and matching; the derived one starts with two roots and indexed
 * files, so that removals can be checked against the index. Pairings and the device_sync_root
 * setting also steer removal, replacement and the primary choice, so the order of steps within
 * those tests matters.
 */
#include "db/watch_roots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/settings.hpp"
#include "index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using index_fixture::IndexTest;

class WatchRoots : public IndexTest {
 protected:
  // Creates the folder as well as naming it, because add_watch_root refuses a path that isn't an
  // existing directory.
  std::string dir(const std::string& rel) {
    std::string path = vault.dir().str(rel);
    fs::create_directories(path);
    return path;
  }
  // Turns success and failure into one string, so a single comparison covers both. The success
  // text is the JSON dump, which makes key order part of what is compared.
  std::string add_outcome(const std::string& path, std::optional<std::string> label = std::nullopt) {
    auto r = db::add_watch_root(db(), path, label);
    return r.ok() ? r->dump() : "error: " + r.error().to_string_unredacted();
  }
};

TEST_F(WatchRoots, AddStoresTheTrimmedPathAndItsFolderName) {
  const std::string data = dir("data/vault");
  EXPECT_EQ(add_outcome(data + "/"), R"({"root_id":")" + data + R"(","label":"vault"})");
  const std::string other = dir("Über Ordner");
  // The added tail is slash, backslash, slash: both kinds of separator are trimmed from the end. A
  // label passed in wins over the folder name.
  EXPECT_EQ(add_outcome(other + "/\\/", "Mine"), R"({"root_id":")" + other + R"(","label":"Mine"})");
  auto listed = db::list_watch_roots(db());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  const auto& first = (*listed)[0];
  EXPECT_EQ(first["root_id"], data);
  EXPECT_EQ(first["label"], "vault");
  // The table holds these flags as 0 and 1, so the type is checked too: callers are to get JSON
  // booleans, not numbers.
  EXPECT_TRUE(first["enabled"].is_boolean());
  EXPECT_TRUE(first["missing"].is_boolean());
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["missing"], false);
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  // This is the order callers see, not the alphabetical one, which would begin with added_at.
  EXPECT_EQ(keys, (std::vector<std::string>{"root_id", "label", "added_at", "enabled", "missing"}));
}

TEST_F(WatchRoots, AddRefusesWhatIsNotAFolder) {
  test_support::write_file(vault.dir().str("file.txt"), "x");
  // Trimming comes before the folder check, so "/" becomes an empty path and is refused, although
  // the file system's root does exist. The messages quote the trimmed form.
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
  // Has to exist as a folder of its own on a case-sensitive file system; otherwise the refusal
  // below would come from the directory check and not from the overlap.
  dir("DATA/Vault");
  dir("data/vault2");
  ASSERT_TRUE(db::add_watch_root(db(), root).ok());
  // Covers a folder inside the root, the same path in other case, the folder around it, and the
  // root itself.
  for (const std::string& path : {root + "/notes", vault.dir().str("DATA/Vault"), data, root})
    EXPECT_EQ(add_outcome(path), "error: Query execution failed: '" + path +
                                     "' overlaps with the already-watched directory '" + root + "'")
        << path;
  // data/vault2 begins with the same characters as data/vault, but its last component differs, so
  // it doesn't overlap.
  EXPECT_EQ(db::add_watch_root(db(), vault.dir().str("data/vault2")).value()["root_id"], vault.dir().str("data/vault2"));
}

TEST_F(WatchRoots, DisabledRootDoesNotBlockAndReAddingEnablesIt) {
  const std::string root = dir("vault");
  dir("vault/inner");
  // Written with SQL to get a row that is switched off, marked missing and dated long ago; the
  // re-adding below has to change all of that.
  sql("INSERT INTO watch_roots (root_id, label, added_at, enabled, missing) VALUES ('" + root +
      "', 'old', '2000-01-01 00:00:00', 0, 1)");
  // Raw SQL skips the directory check, so this folder needn't exist. Its 2001 date puts it after
  // the old row but before a row added now.
  sql("INSERT INTO watch_roots (root_id, label, added_at) VALUES ('/elsewhere', NULL, '2001-01-01 00:00:00')");
  ASSERT_TRUE(db::add_watch_root(db(), root + "/inner").ok());
  // inner is now an enabled root inside the vault folder and would make the next add fail as an
  // overlap.
  sql("DELETE FROM watch_roots WHERE root_id = '" + root + "/inner'");
  ASSERT_TRUE(db::add_watch_root(db(), root).ok());
  auto listed = db::list_watch_roots(db()).value();
  // Two rows, not three: re-adding renewed the existing row instead of inserting a second one.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["root_id"], "/elsewhere");
  EXPECT_TRUE(listed[0]["label"].is_null());
  EXPECT_EQ(listed[1]["root_id"], root);  // new added_at: now last
  EXPECT_EQ(listed[1]["label"], "vault");
  EXPECT_EQ(listed[1]["enabled"], true);
  EXPECT_EQ(listed[1]["missing"], false);
}

// A prefix match counts when the path ends there or goes on with "/". For /Vault/Notes and
// /vault/notes2 the next character is "2", so the answer is no. Slashes at the end of the root are
// dropped first, and case is folded beyond ASCII, as /Über shows.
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

// Eight threads add one parent and its seven children at once. Checking for overlap and inserting
// must be one step: if two threads could both check before either inserts, the parent and a child
// would both get in.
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
  // A success reported to a thread must match a stored row, whichever thread came first.
  EXPECT_EQ(static_cast<int>(listed.size()), added.load());
  // Scheduling decides the winner, so the test accepts either outcome and rejects just the parent
  // together with a child.
  bool has_parent = false;
  for (const auto& root : listed) has_parent |= root["root_id"] == parent;
  if (has_parent) {
    EXPECT_EQ(listed.size(), 1u);
  }
}

// Starts with two enabled roots, notes being the older, and four indexed chunks in three files.
// The name notes is a prefix of notes-old, so a purge that compared plain strings would also hit
// the second root.
class WatchRootRemoval : public WatchRoots {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the helpers below write to its database.
    WatchRoots::SetUp();
    notes = dir("home/u/notes");
    notes_old = dir("home/u/notes-old");
    add_root(notes, "2020-01-01 00:00:00");
    add_root(notes_old, "2021-01-01 00:00:00");
    // Two chunks for this file and one for the next: notes holds three chunks but two files, which
    // tells a count of files from a count of chunks.
    add_chunks(notes + "/a.md", 2, "2025-01-01 00:00:00");
    add_chunks(notes + "/Über Ordner/b c.md", 1, "2025-01-01 00:00:00");
    add_chunks(notes_old + "/a.md", 1, "2025-01-01 00:00:00");
  }
  // Writes the row directly so that a test can choose added_at, which decides which root is the
  // oldest, and can skip the overlap check.
  void add_root(const std::string& path, const std::string& added_at, int enabled = 1) {
    auto conn = db_test::open(db());
    ASSERT_TRUE(conn.execute("INSERT INTO watch_roots (root_id, label, added_at, enabled) VALUES (?, 'x', ?, ?)",
                             path, added_at, enabled)
                    .ok());
  }
  void pair_device(bool revoked = false) {
    sql(std::string("INSERT INTO paired_devices (device_id, label, revoked_at) VALUES ('d1', 'phone', ") +
        (revoked ? "'2025-01-01'" : "NULL") + ")");
  }
  // Gives the number of files purged from the index as text, or the error.
  std::string remove_outcome(const std::string& id) {
    auto r = db::remove_watch_root(db(), id);
    return r.ok() ? std::to_string(*r) : "error: " + r.error().text();
  }
  // Ordered by age, so comparing the list also shows whether a root kept its added_at.
  std::vector<std::string> roots() {
    return rows("SELECT root_id FROM watch_roots ORDER BY added_at");
  }
  std::string notes, notes_old;
};

TEST_F(WatchRootRemoval, PurgesTheFilesUnderTheRootOnly) {
  // The trailing slash is trimmed before the id is looked up. The result is 2 for a.md and b c.md,
  // though three chunks go.
  EXPECT_EQ(remove_outcome(notes + "/"), "2");
  EXPECT_EQ(roots(), std::vector<std::string>{notes_old});
  EXPECT_EQ(rows("SELECT DISTINCT source_file FROM embeddings"), std::vector<std::string>{notes_old + "/a.md"});
}

TEST_F(WatchRootRemoval, TheLastRootIsNeverRemoved) {
  sql("DELETE FROM watch_roots WHERE root_id = '" + notes_old + "'");
  const std::string only = "error: Can't remove the only watched directory \u2014 add another one first.";
  // With one root left this refusal comes before the id is looked at: notes_old, now deleted, an
  // unknown path and an empty id get the same answer as the root itself.
  for (const std::string& id : {notes, notes_old, std::string("/not/a/root"), std::string("")})
    EXPECT_EQ(remove_outcome(id), only) << id;
  // The SQL above deleted just the root's row, so the chunk under notes-old is still part of the
  // 4.
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings"), "4");
}

TEST_F(WatchRootRemoval, TheDeviceSyncFolderStaysWhileADeviceIsPaired) {
  // Without a paired device the sync folder may go.
  EXPECT_EQ(remove_outcome(notes), "2");
  // Dated before notes_old, so that it is again the oldest root and thus the sync folder by
  // default. Its files stay purged.
  add_root(notes, "2019-01-01 00:00:00");
  pair_device(/*revoked=*/true);  // a revoked pairing still counts
  const std::string refusal = "error: '" + notes +
                              "' is the folder device sync uses, and a device is paired. Choose a different sync "
                              "folder first, then remove this one.";
  EXPECT_EQ(remove_outcome(notes + "/"), refusal);  // no setting: the oldest root is the sync folder
  ASSERT_TRUE(db::set_app_setting(db(), "device_sync_root", notes_old).ok());
  EXPECT_EQ(remove_outcome(notes_old), "error: '" + notes_old +
                                           "' is the folder device sync uses, and a device is paired. Choose a "
                                           "different sync folder first, then remove this one.");
  // The setting has moved the protection to notes_old, so notes can go. It returns 0 because the
  // first removal already purged its files.
  EXPECT_EQ(remove_outcome(notes), "0");
  EXPECT_EQ(roots(), std::vector<std::string>{notes_old});
}

// An id that is empty after trimming contains every indexed path, so the
// removal used to purge the whole index (and then delete no row).
TEST_F(WatchRootRemoval, EmptyIdIsRefusedInsteadOfPurgingTheWholeIndex) {
  // The last id is two slashes and a backslash, which also trims to nothing.
  for (const char* id : {"", "/", "//\\"}) {
    EXPECT_EQ(remove_outcome(id), "error: A watched directory to remove must be named.") << id;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings"), "4");
  EXPECT_EQ(roots().size(), 2u);
}

// A parent folder of the roots names no row: it used to purge both roots'
// files and remove nothing.
TEST_F(WatchRootRemoval, IdThatNamesNoRootIsRefusedBeforeAnyPurge) {
  EXPECT_EQ(remove_outcome(vault.dir().str("home/u")), "error: '" + vault.dir().str("home/u") +
                                                           "' is not a watched directory.");
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings"), "4");
}

TEST_F(WatchRootRemoval, MissingFlag) {
  ASSERT_TRUE(db::mark_watch_root_missing(db(), notes, true).ok());
  // Unlike removal, this call doesn't trim. Matching no row still counts as success, and notes
  // stays marked as missing.
  ASSERT_TRUE(db::mark_watch_root_missing(db(), notes + "/", false).ok());  // exact id: no row
  ASSERT_TRUE(db::mark_watch_root_missing(db(), "/unknown", true).ok());
  auto listed = db::list_watch_roots(db()).value();
  EXPECT_EQ(listed[0]["missing"], true);
  EXPECT_EQ(listed[1]["missing"], false);
  ASSERT_TRUE(db::mark_watch_root_missing(db(), notes, false).ok());
  EXPECT_EQ(db::list_watch_roots(db()).value()[0]["missing"], false);
}

TEST_F(WatchRootRemoval, PrimaryRootPrefersTheRequestThenTheSyncFolderThenTheOldest) {
  const std::string third = dir("home/u/Vault");
  // The youngest of the three, so when it is chosen below, age can't be the reason.
  add_root(third, "2022-01-01 00:00:00");
  EXPECT_EQ(db::effective_primary_watch_root(db(), third + "/"), third + "/");  // the request as given
  EXPECT_EQ(db::effective_primary_watch_root(db(), "/elsewhere"), notes);     // the oldest
  // A blank request counts as none.
  EXPECT_EQ(db::effective_primary_watch_root(db(), "  "), notes);
  ASSERT_TRUE(db::set_app_setting(db(), "device_sync_root", third + "//").ok());
  EXPECT_EQ(db::effective_primary_watch_root(db(), "/elsewhere"), third);  // the sync folder as stored
  // Disabled or gone from disk: never primary, even as the sync folder.
  sql("UPDATE watch_roots SET enabled = 0 WHERE root_id = '" + third + "'");
  // Both the request and the setting name this root, yet being switched off rules it out and the
  // oldest one is taken.
  EXPECT_EQ(db::effective_primary_watch_root(db(), third), notes);
  // Nothing marks the root as missing here, so the choice has to look at the disk and not just at
  // the stored flag.
  fs::remove_all(notes);
  EXPECT_EQ(db::effective_primary_watch_root(db(), "/elsewhere"), notes_old);
  fs::remove_all(notes_old);
  // With no usable root left, the request itself comes back; the next line shows the same for a
  // database that can't be opened.
  EXPECT_EQ(db::effective_primary_watch_root(db(), "/elsewhere"), "/elsewhere");
  EXPECT_EQ(db::effective_primary_watch_root(vault.dir().str("no/such/memory.db"), "/req"), "/req");
}

// The folder the user names takes the place of the primary root, unless it
// is one already, device sync holds the old one while a device is paired,
// or it overlaps another root. The old folder's index goes, except what
// the new folder holds.
TEST_F(WatchRootRemoval, NamedFolderTakesThePlaceOfThePrimaryRoot) {
  // Shows the root in use and, if one gave way, the root it replaced.
  auto outcome = [&](const std::string& named) {
    auto r = db::take_named_watch_root(db(), named);
    if (!r) return "error: " + r.error().text();
    return r->root + (r->replaced ? " in place of " + *r->replaced : "");
  };
  EXPECT_EQ(outcome(notes + "/"), notes + "/");  // a root already: as given
  EXPECT_EQ(roots(), (std::vector<std::string>{notes, notes_old}));

  const std::string inner = dir("home/u/notes/Über Ordner");
  pair_device();
  // rfind with position 0 tests for a prefix, leaving the rest of the message open. No sync folder
  // is set yet, so notes is protected as the oldest root.
  EXPECT_EQ(outcome(inner).rfind("error: '" + notes + "' is the folder device sync uses, and a device is paired", 0), 0u)
      << outcome(inner);
  sql("DELETE FROM paired_devices");
  // Lies inside notes_old, which isn't the root to be replaced. Overlap with the replaced root is
  // allowed: inner lies within notes and is accepted below.
  const std::string overlapping = dir("home/u/notes-old/inner");
  EXPECT_EQ(outcome(overlapping), "error: '" + overlapping + "' overlaps the watched folder '" + notes_old +
                                      "'; name a folder outside it, or remove it in the app first.");
  EXPECT_EQ(roots(), (std::vector<std::string>{notes, notes_old}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM embeddings"), "4");

  ASSERT_TRUE(db::set_app_setting(db(), "device_sync_root", notes).ok());
  EXPECT_EQ(outcome(inner + "/"), inner + " in place of " + notes);
  EXPECT_EQ(roots(), (std::vector<std::string>{inner, notes_old}));  // its age kept
  // The two chunks of notes/a.md are gone, while the file inside the new root keeps its chunk. The
  // notes-old path sorts first because "-" comes before "/" in byte order.
  EXPECT_EQ(rows("SELECT source_file FROM embeddings ORDER BY 1"),
            (std::vector<std::string>{notes_old + "/a.md", notes + "/Über Ordner/b c.md"}));
  // The setting follows the replacement, in trimmed form; left alone, it would name a folder that
  // is no longer a root.
  EXPECT_EQ(db::get_app_setting(db(), "device_sync_root").value(), inner);

  sql("UPDATE watch_roots SET enabled = 0 WHERE root_id = '" + notes_old + "'");
  // Naming a root that is switched off is refused, whereas add_watch_root switches such a root on
  // again.
  EXPECT_EQ(outcome(notes_old).rfind("error: '" + notes_old + "' is a watched folder that is switched off", 0), 0u);
}

// A first start with a mistyped folder, then one with the right folder: the
// root shows the folder now watched, not the mistyped name; a name the
// user gave the root is theirs and stays.
TEST_F(WatchRootRemoval, NamedFolderInPlaceOfTheOldShowsItsOwnNameUnlessTheUserNamedTheRoot) {
  // "notes" equals the old folder's own name, so it is taken as derived and gives way to the new
  // name. "My vault" differs from it, so it is taken as the user's.
  struct Case {
    const char* label;
    const char* shown;
  } cases[] = {{"notes", "Notes Right"}, {"My vault", "My vault"}};
  for (const auto& c : cases) {
    // Clears the set-up's roots, and in the second round the root left by the first, so that the
    // one added below is the primary.
    sql("DELETE FROM watch_roots");
    const std::string right = dir("home/u/Notes Right");
    add_root(notes, "2020-01-01 00:00:00");
    sql(std::string("UPDATE watch_roots SET label = '") + c.label + "'");
    auto taken = db::take_named_watch_root(db(), right);
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    EXPECT_EQ(rows("SELECT root_id || '|' || label FROM watch_roots"),
              std::vector<std::string>{right + "|" + c.shown});
  }
}

}  // namespace
