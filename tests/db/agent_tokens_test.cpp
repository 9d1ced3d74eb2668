// Agent bearer tokens on a real encrypted database: only hashes are stored.
#include "db/agent_tokens.hpp"

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

class AgentTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(db()).ok());
  }
  std::string db() const { return vault_.db_path(); }
  // No match and a store error both give nullopt, but the error also fails the test, so a check
  // for nullopt cannot hide a broken lookup.
  std::optional<std::string> agent_of(const std::string& token) {
    auto r = db::validate_agent_token(db(), token);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }
  test_support::TempVault vault_;
};

TEST(AgentTokenHash, IsLowerCaseSha256Hex) {
  // The well-known SHA-256 test value for "abc". Stored hashes are compared with this text form,
  // so a change of case or encoding would stop existing tokens from matching.
  EXPECT_EQ(db::agent_token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AgentTokens, TokenIsUrlSafeBase64OfThirtyTwoBytesAndNeverStored) {
  auto token = db::create_agent_token(db(), "claude", std::string("work laptop"));
  ASSERT_TRUE(token.ok());
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, with no "=" padding.
  ASSERT_EQ(token->size(), 43u);
  for (char c : token.value())
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  // A second token for the same agent is a new random value and is added beside the first.
  EXPECT_NE(db::create_agent_token(db(), "claude", std::nullopt).value(), token.value());

  auto list = db::list_agent_tokens(db());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : (*list)[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token_id", "agent_id", "label", "created_at", "last_used_at",
                                            "revoked_at"}));
  auto conn = db_test::open(db());
  // Searches every column of every row, so the plain token would be found wherever it had been
  // written.
  for (const auto& row : db_test::rows(conn, "SELECT * FROM agent_tokens"))
    EXPECT_EQ(row.find(token.value()), std::string::npos) << row;
  bool listed = false;
  for (const auto& entry : list.value()) {
    EXPECT_EQ(entry.dump().find(token.value()), std::string::npos);
    // The id shown in the list is the token's hash, which ties an entry to its token without
    // revealing it.
    if (entry["token_id"] == db::agent_token_hash(token.value())) {
      listed = true;
      EXPECT_EQ(entry["label"], "work laptop");
      EXPECT_TRUE(entry["last_used_at"].is_null());
    }
  }
  EXPECT_TRUE(listed);
}

TEST_F(AgentTokens, ValidationMatchesTheExactTextAndStampsItsUse) {
  const std::string token = db::create_agent_token(db(), "claude", std::nullopt).value();
  EXPECT_EQ(agent_of(token), "claude");
  auto conn = db_test::open(db());
  EXPECT_NE(db_test::one(conn, "SELECT last_used_at FROM agent_tokens"), "NULL");
  // Nothing is trimmed or matched by prefix: a space on either side, the first 42 of the 43
  // characters and an empty string all fail.
  for (const std::string& wrong : {token + " ", " " + token, token.substr(0, 42), std::string(), std::string("x")})
    EXPECT_EQ(agent_of(wrong), std::nullopt) << "'" << wrong << "'";
}

TEST_F(AgentTokens, BurstOfValidationsStampsTheTokensUseOnce) {
  const std::string token = db::create_agent_token(db(), "claude", std::nullopt).value();
  EXPECT_EQ(agent_of(token), "claude");
  auto conn = db_test::open(db());
  // Stands in for the stamp just written; a validation that wrote again would replace it.
  db_test::exec(conn, "UPDATE agent_tokens SET last_used_at = 'marker'");
  for (int call = 0; call < 20; ++call) EXPECT_EQ(agent_of(token), "claude");
  EXPECT_EQ(db_test::one(conn, "SELECT last_used_at FROM agent_tokens"), "marker");
  // Another token of the same agent has its own stamp.
  const std::string second = db::create_agent_token(db(), "claude", std::nullopt).value();
  EXPECT_EQ(agent_of(second), "claude");
  // The first token still has the marker, so the one row counted is the second token's. A stamp
  // throttled per agent would give 0.
  EXPECT_EQ(db_test::one(conn, "SELECT count(*) FROM agent_tokens WHERE last_used_at IS NOT NULL AND "
                               "last_used_at <> 'marker'"),
            "1");
}

TEST_F(AgentTokens, RevokedTokenNoLongerValidatesButStillProtectsTheName) {
  const std::string token = db::create_agent_token(db(), "claude", std::nullopt).value();
  EXPECT_TRUE(db::agent_is_token_protected(db(), "claude").value());
  EXPECT_FALSE(db::agent_is_token_protected(db(), "other").value());
  const std::string id = db::agent_token_hash(token);
  // Looking a token up by its hash reads only: no use is stamped.
  EXPECT_EQ(db::agent_of_token_hash(db(), id).value(), std::optional<std::string>("claude"));
  // The token text is not its own hash, so passing it where the hash belongs finds nothing.
  EXPECT_EQ(db::agent_of_token_hash(db(), token).value(), std::nullopt);
  {
    auto conn = db_test::open(db());
    EXPECT_EQ(db_test::one(conn, "SELECT last_used_at FROM agent_tokens"), "NULL");
  }
  ASSERT_TRUE(db::revoke_agent_token(db(), id).ok());
  EXPECT_EQ(agent_of(token), std::nullopt);
  // The lookup by hash leaves out revoked tokens just as validation does.
  EXPECT_EQ(db::agent_of_token_hash(db(), id).value(), std::nullopt);
  EXPECT_TRUE(db::agent_is_token_protected(db(), "claude").value());

  auto conn = db_test::open(db());
  // A known old time makes a second revocation visible if it overwrites the first.
  db_test::exec(conn, "UPDATE agent_tokens SET revoked_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(db::revoke_agent_token(db(), id).ok());  // the first revocation time stays
  // Revoking an unknown id succeeds and adds no row, as the list size below confirms.
  ASSERT_TRUE(db::revoke_agent_token(db(), "no-such-token").ok());
  auto list = db::list_agent_tokens(db()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["revoked_at"], "2020-01-01 00:00:00");
}

}  // namespace
