// The agents' scope rows, the connection stamp and forgetting an agent, on a
// real encrypted database.
#include "db/agent_scopes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db/access_requests/requests.hpp"
#include "db/facts/grants.hpp"
#include "db/agent_tokens.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

// gtest builds a new fixture for each test, so each one starts on its own TempVault. No row, token
// or stamp carries over between tests.
class AgentScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures what schema set-up prints until SetUp returns, which keeps the test log readable.
    test_support::CaptureStdout quiet;
    auto r = db::initialize_schema(db());
    // A fatal failure here makes gtest skip the test body, so no test runs against a half-built
    // schema.
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  std::string db() const { return vault_.db_path(); }
  // Sets all three flags in one call, so a flag passed as false is withdrawn if it was held. On a
  // store error the test is marked failed and a null Json comes back, which lets the caller carry
  // on.
  common::Json grant(const std::string& agent, bool profile, bool communication, bool full_rw) {
    auto row = db::update_agent_scope(db(), agent, profile, communication, full_rw);
    EXPECT_TRUE(row.ok());
    return row.ok() ? row.value() : common::Json();
  }
  // A store error reads as false but also fails the test through the EXPECT, so
  // EXPECT_FALSE(has(...)) cannot pass just because the lookup broke.
  bool has(const std::string& agent, const std::string& tier) {
    auto r = db::agent_has_scope(db(), agent, tier);
    EXPECT_TRUE(r.ok());
    return r.ok() && r.value();
  }

  test_support::TempVault vault_;
};

TEST_F(AgentScopes, FreshDatabaseKnowsNoAgentAndNoConnection) {
  EXPECT_TRUE(db::list_agent_scopes(db()).value().empty());
  EXPECT_TRUE(db::list_agent_tokens(db()).value().empty());
  EXPECT_FALSE(db::has_agent_ever_connected(db()).value());
  // An agent without a row is an ordinary "no", not an error: has() also expects the result to be
  // ok.
  EXPECT_FALSE(has("nobody", "profile"));
}

TEST_F(AgentScopes, ConnectionStampIsWrittenOnceAsUtcTime) {
  ASSERT_TRUE(db::mark_agent_connected(db()).ok());
  auto conn = db_test::open(db());
  const std::string first = db_test::one(conn, "SELECT value FROM app_settings WHERE key = 'agent_connected_at'");
  EXPECT_NE(first.find("+00:00"), std::string::npos) << first;
  // Lets the clock move on between the two calls; a stamp written anew could otherwise equal the
  // first one by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(db::mark_agent_connected(db()).ok());
  EXPECT_EQ(db_test::one(conn, "SELECT value FROM app_settings WHERE key = 'agent_connected_at'"), first);
  EXPECT_TRUE(db::has_agent_ever_connected(db()).value());
}

TEST_F(AgentScopes, FirstContactCreatesARowWithoutTiersAndLaterContactsRefreshIt) {
  // The result is a pair: the row as it stands after the call, and whether this call created it.
  auto first = db::get_or_create_agent_scope_reporting_new(db(), "claude", "127.0.0.1");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->second);
  const common::Json& row = first->first;
  std::vector<std::string> keys;
  for (const auto& item : row.items()) keys.push_back(item.key());
  // Compared as an ordered list, so the order of the keys in the row is pinned as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "profile_scope", "communication_scope", "full_rw_scope",
                                            "granted_at", "last_seen_ip", "last_seen_at", "auto_granted"}));
  EXPECT_EQ(row["agent_id"], "claude");
  EXPECT_EQ(row["profile_scope"], false);
  EXPECT_EQ(row["communication_scope"], false);
  EXPECT_EQ(row["full_rw_scope"], false);
  // Contact alone grants nothing. The flag is true on a row that a grant creates, as
  // GrantToAnUnseenAgentCreatesAGrantedRow shows.
  EXPECT_EQ(row["auto_granted"], false);
  EXPECT_EQ(row["last_seen_ip"], "127.0.0.1");
  EXPECT_TRUE(row["last_seen_at"].is_string());
  EXPECT_TRUE(row["granted_at"].is_string());
  for (const char* tier : {"profile", "communication", "full_rw"}) EXPECT_FALSE(has("claude", tier)) << tier;

  auto again = db::get_or_create_agent_scope_reporting_new(db(), "claude", "10.0.0.2");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first["last_seen_ip"], "10.0.0.2");
}

TEST_F(AgentScopes, BurstOfCallsFromOneAddressWritesTheLastSeenStampOnce) {
  ASSERT_TRUE(db::get_or_create_agent_scope_reporting_new(db(), "claude", "127.0.0.1").ok());
  auto conn = db_test::open(db());
  // A marker only a new write would replace.
  db_test::exec(conn, "UPDATE access_scopes SET last_seen_at = 'marker' WHERE agent_id = 'claude'");
  // The address stays the same and the stamp is fresh, so all twenty calls must hand back the
  // marker. One that wrote the row would replace it with a real time.
  for (int call = 0; call < 20; ++call) {
    auto again = db::get_or_create_agent_scope_reporting_new(db(), "claude", "127.0.0.1");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->first["last_seen_at"], "marker");
  }
  // Another address is news: written at once.
  auto moved = db::get_or_create_agent_scope_reporting_new(db(), "claude", "10.0.0.2");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->first["last_seen_ip"], "10.0.0.2");
  EXPECT_NE(moved->first["last_seen_at"], "marker");
  // A forgotten agent that comes back starts a fresh row with its stamp.
  ASSERT_TRUE(db::delete_agent_scope(db(), "claude").ok());
  // The grant makes the row again with no last-seen values. The contact that follows comes from
  // the address seen just before the deletion, so a freshness remembered from the old row would
  // wrongly leave the new one unstamped.
  grant("claude", false, true, false);
  auto back = db::get_or_create_agent_scope_reporting_new(db(), "claude", "10.0.0.2");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first["last_seen_ip"], "10.0.0.2");
  EXPECT_TRUE(back->first["last_seen_at"].is_string());
}

// While its stamp is not due a call only reads the row; a row gone from
// under it (removed by other means than the store's own) is made again.
TEST_F(AgentScopes, ARowRemovedWhileItsStampIsFreshIsMadeAgainByTheNextCall) {
  ASSERT_TRUE(db::get_or_create_agent_scope_reporting_new(db(), "claude", "127.0.0.1").ok());
  auto conn = db_test::open(db());
  // Plain SQL goes round db::delete_agent_scope, so the store is not told that the row has gone.
  db_test::exec(conn, "DELETE FROM access_scopes WHERE agent_id = 'claude'");
  auto again = db::get_or_create_agent_scope_reporting_new(db(), "claude", "127.0.0.1");
  ASSERT_TRUE(again.ok());
  // The caller must hear that the agent is new again, though its last contact was a moment ago
  // from the same address.
  EXPECT_TRUE(again->second);
  EXPECT_EQ(again->first["agent_id"], "claude");
  EXPECT_EQ(again->first["last_seen_ip"], "127.0.0.1");
}

// full_rw holds all three tiers, while profile and communication imply neither each other nor
// full_rw. The cases share one agent, so each grant must also undo the one before: going from
// {true, false, false} to {false, true, false} has to take profile away.
TEST_F(AgentScopes, TiersFollowTheFlags) {
  struct Case {
    bool profile, communication, full_rw;
    bool holds_profile, holds_communication, holds_full_rw;
  };
  const Case cases[] = {
      {false, false, false, false, false, false},
      {true, false, false, true, false, false},
      {false, true, false, false, true, false},
      {true, true, false, true, true, false},
      {false, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    grant("agent", c.profile, c.communication, c.full_rw);
    // Names the failing case by its flags; 010, for example, is communication alone.
    SCOPED_TRACE(testing::Message() << c.profile << c.communication << c.full_rw);
    EXPECT_EQ(has("agent", "profile"), c.holds_profile);
    EXPECT_EQ(has("agent", "communication"), c.holds_communication);
    EXPECT_EQ(has("agent", "full_rw"), c.holds_full_rw);
    // An unknown tier is refused even to an agent with full_rw, and tier names are matched with
    // their case.
    EXPECT_FALSE(has("agent", "admin"));
    EXPECT_FALSE(has("agent", "Communication"));
  }
}

TEST_F(AgentScopes, GrantToAnUnseenAgentCreatesAGrantedRow) {
  common::Json row = grant("new-agent", false, true, false);
  EXPECT_EQ(row["auto_granted"], true);
  // The agent has been granted a tier but has not called yet, so there is no address or time to
  // show.
  EXPECT_TRUE(row["last_seen_ip"].is_null());
  EXPECT_TRUE(row["last_seen_at"].is_null());
  EXPECT_EQ(row["communication_scope"], true);
}

TEST_F(AgentScopes, ListShowsFactDomainsInOrderAndTokenProtection) {
  grant("plain", true, false, false);
  grant("tokened", false, false, true);
  // Given as work, health and expected back as health, work: the list sorts domains and does not
  // keep the order they were set in.
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "plain", {"work", "health"}).ok());
  auto token = db::create_agent_token(db(), "tokened", std::nullopt);
  ASSERT_TRUE(token.ok());
  // Revoking takes the token's hash, which is its id in the store, and not the token text.
  ASSERT_TRUE(db::revoke_agent_token(db(), db::agent_token_hash(token.value())).ok());

  auto list = db::list_agent_scopes(db());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& entry : list.value()) {
    std::vector<std::string> keys;
    for (const auto& item : entry.items()) keys.push_back(item.key());
    // A listed entry has the keys of a contact row, in the same order, followed by two that only
    // the list adds.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "profile_scope", "communication_scope", "full_rw_scope",
                                              "granted_at", "last_seen_ip", "last_seen_at", "auto_granted",
                                              "fact_domains", "token_protected"}));
    if (entry["agent_id"] == "plain") {
      EXPECT_EQ(entry["fact_domains"], common::Json::array({"health", "work"}));
      EXPECT_EQ(entry["token_protected"], false);
    } else {
      EXPECT_EQ(entry["fact_domains"], common::Json::array());
      EXPECT_EQ(entry["token_protected"], true);  // revoked tokens still protect
    }
  }
}

// Eight threads race to make the same row from different addresses. Exactly one may be told it
// created the agent, and the others must get the existing row without an error.
TEST_F(AgentScopes, SimultaneousFirstContactsCreateOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, failed{0};
  for (int idx = 0; idx < 8; ++idx)
    threads.emplace_back([&, idx] {
      auto r = db::get_or_create_agent_scope_reporting_new(db(), "racer", "127.0.0." + std::to_string(idx));
      if (!r) {
        ++failed;
        ADD_FAILURE() << r.error().to_string_unredacted();
      } else if (r->second) {
        ++created;
      }
    });
  // The threads hold references to the counters, so they must all have ended before the totals are
  // read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 1);
  auto conn = db_test::open(db());
  EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM access_scopes WHERE agent_id = 'racer'"), "1");
}

// Gives two agents something in every table that forgetting has to clear. "gone" ends with one
// scope row, two tokens (one revoked), three requests and one fact domain; "kept" has one of each,
// to show that a deletion stays with its own agent.
class ForgetAgent : public AgentScopes {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the schema has to be built by calling it first.
    AgentScopes::SetUp();
    grant("gone", false, true, false);
    grant("kept", false, true, false);
    auto token = db::create_agent_token(db(), "gone", std::string("laptop"));
    ASSERT_TRUE(token.ok());
    ASSERT_TRUE(db::revoke_agent_token(db(), db::agent_token_hash(token.value())).ok());
    ASSERT_TRUE(db::create_agent_token(db(), "gone", std::nullopt).ok());
    ASSERT_TRUE(db::create_agent_token(db(), "kept", std::nullopt).ok());
    ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "gone", {"career"}).ok());
    ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "kept", {"career"}).ok());
    for (const char* target : {"profile", "communication", "full_rw"})
      ASSERT_TRUE(db::access_requests::record(db(), "gone", "scope", target, std::nullopt).ok());
    ASSERT_TRUE(db::access_requests::record(db(), "kept", "scope", "profile", std::nullopt).ok());
    // The request ids are taken from the pending list, which has to be read before any request is
    // decided.
    auto pending = db::access_requests::list_pending(db()).value();
    for (const auto& request : pending) {
      if (request["agent_id"] != "gone") continue;
      const std::string id = request["id"].get<std::string>();
      // Leaves one request in each state: profile approved, full_rw denied, communication still
      // pending. Forgetting must remove decided requests too.
      if (request["target"] == "profile") {
        ASSERT_TRUE(db::access_requests::approve(db(), id, {}).ok());
      } else if (request["target"] == "full_rw") {
        ASSERT_TRUE(db::access_requests::deny(db(), id).ok());
      }
    }
  }
  // Row counts in the order scopes, tokens, requests, fact domains, each followed by a space. "1 2
  // 3 1 " is the untouched state of "gone".
  std::string counts(const std::string& agent) {
    auto conn = db_test::open(db());
    std::string out;
    for (const char* table : {"access_scopes", "agent_tokens", "agent_access_requests", "agent_fact_domains"})
      out += db_test::one(conn, std::string("SELECT COUNT(*) FROM ") + table + " WHERE agent_id = '" + agent + "'") +
             " ";
    return out;
  }
};

TEST_F(ForgetAgent, RemovesScopeTokensEveryRequestAndGrantsOfThatAgentOnly) {
  // Checked before the deletion, so the zeros afterwards cannot come from a set-up that wrote
  // nothing.
  EXPECT_EQ(counts("gone"), "1 2 3 1 ");
  ASSERT_TRUE(db::delete_agent_scope(db(), "gone").ok());
  EXPECT_EQ(counts("gone"), "0 0 0 0 ");
  EXPECT_EQ(counts("kept"), "1 1 1 1 ");
  // A revoked token protects the name as long as its row exists, so protection ends only because
  // both token rows are removed.
  EXPECT_FALSE(db::agent_is_token_protected(db(), "gone").value());
  auto listed = db::list_agent_scopes(db()).value();
  for (const auto& entry : listed) EXPECT_NE(entry["agent_id"], "gone");
}

TEST_F(ForgetAgent, UnknownAgentIsNoError) {
  ASSERT_TRUE(db::delete_agent_scope(db(), "never-seen").ok());
  EXPECT_EQ(counts("gone"), "1 2 3 1 ");
}

TEST_F(ForgetAgent, FailedGrantRemovalLeavesTheAgentWhole) {
  auto conn = db_test::open(db());
  // With the table renamed, removing the fact domains fails, while the other three tables could
  // still be cleared.
  db_test::exec(conn, "ALTER TABLE agent_fact_domains RENAME TO agent_fact_domains_moved");
  auto result = db::delete_agent_scope(db(), "gone");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), db::DbError::Kind::Query);
  // The old name has to be back before counts() can query the table.
  db_test::exec(conn, "ALTER TABLE agent_fact_domains_moved RENAME TO agent_fact_domains");
  // Nothing half removed: the tokens still protect the name.
  EXPECT_EQ(counts("gone"), "1 2 3 1 ");
  EXPECT_TRUE(db::agent_is_token_protected(db(), "gone").value());
}

TEST_F(ForgetAgent, ForgottenAgentStartsOverWithoutTiers) {
  ASSERT_TRUE(db::delete_agent_scope(db(), "gone").ok());
  auto row = db::get_or_create_agent_scope_reporting_new(db(), "gone", "127.0.0.1");
  ASSERT_TRUE(row.ok());
  // "gone" held communication before; its next contact counts as a first one and brings none of
  // that back.
  EXPECT_TRUE(row->second);
  EXPECT_FALSE(has("gone", "communication"));
}

}  // namespace
