/*
 * Checks how the app's key/value settings, the device sync flag and the choice of sync root behave
 * on a real database. Each test gets its own fixture object, so its own vault, with the schema
 * created before the body runs. Typed getters and setters share rows with the generic ones, which
 * lets the tests write through one and read through the other. The sync root depends on both a
 * setting and the watch_roots table.
 */
#include "db/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/schema.hpp"
#include "db/watch_roots.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempVault;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::initialize_schema(vault.db_path());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // Adds a root with an explicit time so the oldest-first order is known.
  void add_root(const std::string& path, const std::string& added_at, int enabled = 1) {
    // The folder must exist on disk as well as in the table: an enabled root whose folder is
    // absent is refused by set_sync_root.
    fs::create_directories(path);
    auto conn = db_test::open(vault.db_path());
    ASSERT_TRUE(conn.execute("INSERT INTO watch_roots (root_id, label, added_at, enabled) VALUES (?, 'x', ?, ?)",
                             path, added_at, enabled)
                    .ok());
  }
  TempVault vault;
};

TEST_F(Settings, GenericAndDeviceSyncFlag) {
  const auto& db = vault.db_path();
  // An unset key is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(db::get_app_setting(db, "k").value().has_value());
  ASSERT_TRUE(db::set_app_setting(db, "k", "one").ok());
  ASSERT_TRUE(db::set_app_setting(db, "k", "two").ok());
  EXPECT_EQ(db::get_app_setting(db, "k").value(), "two");

  EXPECT_FALSE(db::get_device_sync_enabled(db).value());
  ASSERT_TRUE(db::set_device_sync_enabled(db, true).ok());
  EXPECT_EQ(db::get_app_setting(db, "device_sync_enabled").value(), "1");
  EXPECT_TRUE(db::get_device_sync_enabled(db).value());
  ASSERT_TRUE(db::set_device_sync_enabled(db, false).ok());
  EXPECT_EQ(db::get_app_setting(db, "device_sync_enabled").value(), "0");
  // Only the stored form matters to the flag: the text "true" reads as off, while "1" reads as on.
  ASSERT_TRUE(db::set_app_setting(db, "device_sync_enabled", "true").ok());
  EXPECT_FALSE(db::get_device_sync_enabled(db).value());
}

TEST_F(Settings, SyncRootFollowsTheSettingOrTheOldestRoot) {
  const auto& db = vault.db_path();
  EXPECT_FALSE(db::sync_root(db).value().has_value());
  const std::string older = vault.dir().str("older"), newer = vault.dir().str("newer");
  add_root(older, "2020-01-01 00:00:00");
  add_root(newer, "2021-01-01 00:00:00");
  EXPECT_EQ(db::sync_root(db).value(), older);
  // Trailing slashes do not stop the setting from matching a root, and the answer is the root's
  // spelling without them.
  ASSERT_TRUE(db::set_app_setting(db, "device_sync_root", newer + "//").ok());
  EXPECT_EQ(db::sync_root(db).value(), newer);
  // A setting that names no watch root is passed over, so the 2020 root wins over the 2021 one
  // again.
  ASSERT_TRUE(db::set_app_setting(db, "device_sync_root", vault.dir().str("gone")).ok());
  EXPECT_EQ(db::sync_root(db).value(), older);
}

TEST_F(Settings, SetSyncRootStoresTheRootAsStored) {
  const auto& db = vault.db_path();
  const std::string root = vault.dir().str("vault");
  add_root(root, "2020-01-01 00:00:00");
  add_root(vault.dir().str("off"), "2020-02-01 00:00:00", 0);
  add_root(vault.dir().str("unplugged"), "2020-03-01 00:00:00");
  // Removed after its row was added, so the root stays enabled in the table while its folder is
  // gone.
  fs::remove(vault.dir().str("unplugged"));

  auto stored = db::set_sync_root(db, root + "/./");
  ASSERT_TRUE(stored.ok()) << stored.error().to_string_unredacted();
  EXPECT_EQ(*stored, root);
  EXPECT_EQ(db::get_app_setting(db, "device_sync_root").value(), root);

  struct Case {
    std::string requested, message;
  } refusals[] = {
      {vault.dir().str("never"), "'" + vault.dir().str("never") + "' is not a watch folder"},
      {vault.dir().str("off"), "'" + vault.dir().str("off") + "' is disabled"},
      {vault.dir().str("unplugged"),
       "'" + vault.dir().str("unplugged") + "' is not available right now (is the drive connected?)"},
  };
  for (const auto& c : refusals) {
    auto r = db::set_sync_root(db, c.requested);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string_unredacted(), "Query execution failed: " + c.message);
  }
  // The three refusals left the earlier choice untouched.
  EXPECT_EQ(db::get_app_setting(db, "device_sync_root").value(), root);
}

}  // namespace
