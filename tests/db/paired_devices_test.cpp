/*
 * These tests cover the life of a paired device record: pairing, changing its address hints,
 * revoking it and pairing it again. The fixture creates the schema in a fresh vault for each test,
 * and the functions under test get the database path on each call. State is therefore carried
 * between calls only by the database, which the tests also read directly to see columns the
 * functions do not return.
 */
#include "db/paired_devices.hpp"

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

using test_support::TempVault;

// path_ is initialized from vault, and members are constructed in the order of declaration, so
// vault has to stay above path_.
class PairedDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::initialize_schema(db());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  const std::string& db() { return path_; }
  // The last two fields are flags, 1 while the timestamp is still NULL: "…|1|1" means not revoked
  // and never synced. This keeps changing times out of the expected strings.
  std::vector<std::string> row(const std::string& id) {
    auto conn = db_test::open(path_);
    return db_test::rows(conn, "SELECT label, relay_url, direct_addresses, revoked_at IS NULL, last_synced_at IS "
                               "NULL FROM paired_devices WHERE device_id = '" + id + "'");
  }
  TempVault vault;
  std::string path_ = vault.db_path();
};

// A label once set wins over a later one, so "other" is ignored. A hint is replaced when given and
// kept when it is nullopt, each part separately: the new relay leaves the direct addresses as they
// were.
TEST_F(PairedDevices, UpsertKeepsLabelAndEveryHintPartNotGivenNow) {
  ASSERT_TRUE(db::upsert_paired_device(db(), "d1", std::string("laptop"), std::string("http://r/"),
                                       std::string("[\"1.2.3.4:5\"]"))
                  .ok());
  ASSERT_TRUE(db::upsert_paired_device(db(), "d1", std::string("other"), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(row("d1"), (std::vector<std::string>{"laptop|http://r/|[\"1.2.3.4:5\"]|1|1"}));
  ASSERT_TRUE(db::upsert_paired_device(db(), "d1", std::nullopt, std::string("http://s/"), std::nullopt).ok());
  EXPECT_EQ(row("d1"), (std::vector<std::string>{"laptop|http://s/|[\"1.2.3.4:5\"]|1|1"}));
}

TEST_F(PairedDevices, RevokedDeviceCountsAsAbsentUntilPairedAgain) {
  ASSERT_TRUE(db::upsert_paired_device(db(), "d1", std::nullopt, std::string("http://r/"), std::nullopt).ok());
  ASSERT_TRUE(db::revoke_paired_device(db(), "d1").ok());
  auto conn = db_test::open(db());
  const auto first_revocation = db_test::rows(conn, "SELECT revoked_at FROM paired_devices");
  // With the stamp set back to 2000, a second revocation that wrote the current time would show.
  // The first revocation's time must stay.
  db_test::exec(conn, "UPDATE paired_devices SET revoked_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(db::revoke_paired_device(db(), "d1").ok());
  EXPECT_EQ(db_test::rows(conn, "SELECT revoked_at FROM paired_devices"),
            (std::vector<std::string>{"2000-01-01 00:00:00"}));
  ASSERT_TRUE(db::revoke_paired_device(db(), "absent").ok());

  EXPECT_FALSE(db::is_device_paired(db(), "d1").value());
  EXPECT_FALSE(db::get_paired_device_addr(db(), "d1").value().has_value());
  EXPECT_FALSE(db::update_paired_device_hints(db(), "d1", std::string("http://x/"), std::nullopt).value());
  ASSERT_TRUE(db::touch_paired_device_synced(db(), "d1").ok());
  // The final 0 shows that the sync time is recorded even while the device is revoked.
  EXPECT_EQ(row("d1"), (std::vector<std::string>{"NULL|http://r/|NULL|0|0"}));
  auto listed = db::list_paired_devices(db()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["revoked_at"], "2000-01-01 00:00:00");
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  // The order is checked too, and the relay and direct addresses are not part of the listing.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "label", "paired_at", "last_seen_at", "last_synced_at",
                                            "revoked_at"}));

  // Pairing again with no details lifts the revocation. The earlier relay is still there, and so
  // is the sync time, as the last 0 in the final row shows.
  ASSERT_TRUE(db::upsert_paired_device(db(), "d1", std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(db::is_device_paired(db(), "d1").value());
  auto addr = db::get_paired_device_addr(db(), "d1").value();
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->relay_url, "http://r/");
  EXPECT_FALSE(addr->direct_addresses.has_value());
  EXPECT_TRUE(db::update_paired_device_hints(db(), "d1", std::nullopt, std::string("[\"1.1.1.1:1\"]")).value());
  EXPECT_EQ(row("d1"), (std::vector<std::string>{"NULL|http://r/|[\"1.1.1.1:1\"]|1|0"}));
}

TEST_F(PairedDevices, EmptyTableListsNothingAndAbsentDeviceIsNotPaired) {
  EXPECT_TRUE(db::list_paired_devices(db()).value().empty());
  EXPECT_FALSE(db::is_device_paired(db(), "nobody").value());
  EXPECT_FALSE(db::update_paired_device_hints(db(), "nobody", std::string("http://x/"), std::nullopt).value());
}

}  // namespace
