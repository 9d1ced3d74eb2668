// Runs only inside run_with_keyring.sh, against a real Secret Service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/crypto.hpp"
#include "platform/keyring.hpp"
#include "test_support.hpp"

namespace {

namespace kr = platform::keyring;

// Checks that the database key is created once in the keyring, reused by later opens, and refused
// when malformed. SetUp deletes the stored entry so that each test starts without a key, and the
// skip before it keeps that delete away from a keyring in ordinary use.
class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("RA_REAL_KEYRING")) GTEST_SKIP() << "needs run_with_keyring.sh";
    entry = kr::entry("rodazavur-adure", "db-encryption-key").value();
    (void)kr::delete_secret(entry);
  }
  kr::Entry entry;
};

TEST_F(RealKeyring, FirstOpenStoresAKeyThatLaterOpensReuse) {
  ASSERT_FALSE(kr::get_secret(entry).value().has_value());
  test_support::TempDir dir;
  const std::string db_path = dir.str("memory.db");
  {
    // This connection lives only to the end of the block, so the SELECT further down runs on a
    // second one, which must get the same key back to read 42.
    auto conn = db::crypto::open_encrypted(db_path);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (42);").ok());
  }
  auto stored = kr::get_secret(entry).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 64u);
  EXPECT_EQ(db::crypto::get_or_create_db_key().value(), *stored);
  auto conn = db::crypto::open_encrypted(db_path);
  ASSERT_TRUE(conn.ok());
  auto stmt = conn->prepare("SELECT x FROM t");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0).value(), 42);
}

TEST_F(RealKeyring, MalformedStoredSecretIsRefusedWithoutEchoingIt) {
  // The quote and the SQL after it make the value harmful if it were ever pasted into a statement.
  const std::string hostile = "00'; ATTACH DATABASE '/tmp/x' AS y; --";
  ASSERT_TRUE(kr::set_secret(entry, hostile).ok());
  auto key = db::crypto::get_or_create_db_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().code, 14);
  // A find limited to position 0 is a starts-with test.
  EXPECT_EQ(key.error().message.rfind("keyring read failed: ", 0), 0u);
  EXPECT_EQ(key.error().message.find("ATTACH"), std::string::npos);
  test_support::TempDir dir;
  EXPECT_FALSE(db::crypto::open_encrypted(dir.str("m.db")).ok());
  EXPECT_EQ(kr::get_secret(entry).value(), hostile) << "a damaged entry is not replaced";
}

}  // namespace
