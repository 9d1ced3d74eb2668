// Access requests on a real encrypted database: recording refusals, telling
// the user, pruning, approving and denying.
#include "db/access_requests/requests.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/time_format.hpp"
#include "db/facts/grants.hpp"
#include "db/agent_scopes.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

namespace ar = db::access_requests;

// Each test gets a fixture object of its own, and with it a fresh vault. The helpers share nothing
// but the database path: row and exec open their own connection per call, so they see what the
// tested functions have committed.
class AccessRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(db()).ok());
  }
  std::string db() const { return vault_.db_path(); }
  // Gives the number of requests now pending, over all agents, and whether the user should be told
  // of this one. A failure is reported here and gives {0, false}, the same pair a denied request
  // can give, so the expectation inside is what tells the two apart.
  std::pair<std::uint64_t, bool> record(const std::string& agent, const std::string& kind, const std::string& target,
                                        std::optional<std::string> tool = "search_memory") {
    auto r = ar::record(db(), agent, kind, target, tool);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : std::make_pair(std::uint64_t{0}, false);
  }
  // Counts pending requests only, so rows decided earlier in a test do not disturb it. With none
  // pending the expectation fails and the id is empty, instead of the code indexing an empty list.
  std::string only_id() {
    auto list = ar::list_pending(db()).value();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? "" : list[0]["id"].get<std::string>();
  }
  // There is no WHERE, so plain columns describe a certain request only while the table holds a
  // single row. Columns come back joined with '|', and a null one reads NULL.
  std::string row(const std::string& columns) {
    auto conn = db_test::open(db());
    return db_test::one(conn, "SELECT " + columns + " FROM agent_access_requests");
  }
  void exec(const std::string& sql) {
    auto conn = db_test::open(db());
    db_test::exec(conn, sql);
  }
  test_support::TempVault vault_;
};

TEST_F(AccessRequests, RecordRefusesOutOfRangeTextsAndUnknownKinds) {
  const std::string range = "Query execution failed: access request not recorded: agent id or target out of range";
  const std::string kind = "Query execution failed: unknown access request kind";
  std::string multibyte;
  // 200 letters of two bytes each make 400 bytes, yet the text is accepted: the limit of 200
  // counts characters, not bytes.
  for (int idx = 0; idx < 200; ++idx) multibyte += "\u00e9";
  struct Case {
    std::string agent, kind, target, error;
  };
  // An empty error means the request is recorded. The ranges are checked before the kind, as the
  // last case shows: an empty agent with an unknown kind gets the range error. A blank agent
  // counts as empty, while an empty target is fine for a fact domain.
  const Case cases[] = {
      {std::string(200, 'a'), "scope", "profile", ""},
      {std::string(201, 'b'), "scope", "profile", range},
      {multibyte, "scope", "profile", ""},
      {"   ", "scope", "profile", range},
      {"c", "fact_domain", std::string(80, 't'), ""},
      {"c", "fact_domain", std::string(81, 't'), range},
      {"c", "fact_domain", "", ""},
      {"c", "Scope", "profile", kind},
      {"c", "admin", "profile", kind},
      {"", "bogus", "profile", range},
  };
  for (const auto& c : cases) {
    auto r = ar::record(db(), c.agent, c.kind, c.target, std::nullopt);
    EXPECT_EQ(r.ok() ? std::string() : r.error().display(), c.error) << c.agent.size() << " " << c.kind;
  }
  // The accepted cases differ in agent or target, so each has its own row: 200 letters, 200
  // accented letters, 80 letters of target, and the empty target.
  EXPECT_EQ(ar::list_pending(db()).value().size(), 4u);
}

TEST_F(AccessRequests, AgentAndTargetAreStoredTrimmed) {
  EXPECT_EQ(record("  claude\t", "fact_domain", " health "), std::make_pair(std::uint64_t{1}, true));
  // Without the spaces this is the same request, so it raises attempts to 2 on the existing row,
  // and one request stays pending.
  EXPECT_EQ(record("claude", "fact_domain", "health"), std::make_pair(std::uint64_t{1}, false));
  EXPECT_EQ(row("agent_id, target, attempts"), "claude|health|2");
}

TEST_F(AccessRequests, NewRequestIsPendingAndListedWithItsKeys) {
  record("claude", "fact_domain", "");
  record("claude", "scope", "communication", std::nullopt);
  auto list = ar::list_pending(db()).value();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : list[0].items()) keys.push_back(item.key());
  // The vectors are compared in order, so the order of the keys is part of what is checked, not
  // just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent_id", "kind", "target", "needs_domain", "tool", "attempts",
                                            "first_seen", "last_seen"}));
  // Newest refusal first.
  EXPECT_EQ(list[0]["kind"], "scope");
  EXPECT_EQ(list[0]["needs_domain"], false);
  EXPECT_TRUE(list[0]["tool"].is_null());
  // A fact domain request with an empty target names no domain, so whoever approves it has to
  // choose one.
  EXPECT_EQ(list[1]["needs_domain"], true);
  EXPECT_EQ(list[1]["tool"], "search_memory");
  EXPECT_EQ(list[1]["id"].get<std::string>().rfind("req-", 0), 0u);
  // "req-" and 36 more characters.
  EXPECT_EQ(list[1]["id"].get<std::string>().size(), 40u);
  EXPECT_NE(list[1]["first_seen"].get<std::string>().find("+00:00"), std::string::npos);
}

TEST_F(AccessRequests, PendingRequestIsToldAgainOnlyAfterHalfAnHour) {
  record("claude", "scope", "communication");
  // The repeat replaces the stored tool and counts an attempt, but the user was told a moment ago,
  // so the flag is false.
  EXPECT_EQ(record("claude", "scope", "communication", "list_tasks"), std::make_pair(std::uint64_t{1}, false));
  EXPECT_EQ(row("attempts, tool"), "2|list_tasks");
  struct Case {
    std::string notified_at;
    bool notify;
  };
  auto ago = [](int seconds) {
    return common::utc_zero_offset(common::now() - std::chrono::seconds(seconds));
  };
  // The bound is inclusive: 1800 seconds is due, 1799 is not, with a second to spare for the time
  // the test itself takes. A stored time that cannot be parsed counts as due, so a damaged value
  // cannot silence a request for good.
  const Case cases[] = {{ago(1799), false}, {ago(1800), true}, {ago(7200), true}, {"not a time", true}};
  for (const auto& c : cases) {
    exec("UPDATE agent_access_requests SET notified_at = '" + c.notified_at + "'");
    EXPECT_EQ(record("claude", "scope", "communication").second, c.notify) << c.notified_at;
    // The stored time moves exactly when the user is to be told; a quiet repeat leaves it alone,
    // so repeats do not push the next telling further away.
    EXPECT_EQ(row("notified_at") != c.notified_at, c.notify) << c.notified_at;
  }
  exec("UPDATE agent_access_requests SET notified_at = NULL");
  EXPECT_TRUE(record("claude", "scope", "communication").second);
}

TEST_F(AccessRequests, ApprovedRequestReopensAndDeniedOneStaysDenied) {
  db::update_agent_scope(db(), "claude", false, false, false).value();
  record("claude", "scope", "communication");
  ASSERT_TRUE(ar::approve(db(), only_id(), std::nullopt).ok());
  // A refusal after an approval starts the request anew on the same row: pending, attempts back at
  // 1, the decision time cleared, and the user told.
  EXPECT_EQ(record("claude", "scope", "communication"), std::make_pair(std::uint64_t{1}, true));
  EXPECT_EQ(row("status, attempts, decided_at"), "pending|1|NULL");

  ASSERT_TRUE(ar::deny(db(), only_id()).ok());
  // A denied request still counts the attempt and takes the new tool, but stays out of the pending
  // list and tells nobody. The first number is 0 because nothing else is pending.
  EXPECT_EQ(record("claude", "scope", "communication", "whats_new"), std::make_pair(std::uint64_t{0}, false));
  EXPECT_EQ(row("status, attempts, tool"), "denied|2|whats_new");
  EXPECT_TRUE(ar::list_pending(db()).value().empty());
}

TEST_F(AccessRequests, PruningDropsTheOldestDecidedRowsAndNeverPendingOnes) {
  std::string values;
  auto add = [&](int idx, const char* status) {
    if (!values.empty()) values += ",";
    values += "('r" + std::to_string(idx) + "', 'a" + std::to_string(idx) + "', 'scope', 'profile', '" + status +
              "', '2024-01-01T00:00:" + (idx < 10 ? "0" : "") + std::to_string(idx % 60) + "." +
              std::to_string(1000 + idx) + "+00:00')";
  };
  // 55 decided rows, the lowest number the oldest, then 150 pending ones: 205 in all.
  for (int idx = 0; idx < 55; ++idx) add(idx, idx % 2 ? "approved" : "denied");
  for (int idx = 55; idx < 205; ++idx) add(idx, "pending");
  exec("INSERT INTO agent_access_requests (id, agent_id, kind, target, status, last_seen) VALUES " + values);
  // The 150 pending rows and the new one make 151. With the newcomer there would be 206 rows, so
  // the six oldest decided ones, r0 to r5, go to come down to 200, and r6 is the oldest left.
  EXPECT_EQ(record("newcomer", "scope", "profile").first, 151u);
  auto conn = db_test::open(db());
  EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM agent_access_requests"), "200");
  EXPECT_EQ(db_test::rows(conn, "SELECT id FROM agent_access_requests WHERE id IN ('r0','r1','r2','r3','r4','r5','r6')"),
            (std::vector<std::string>{"r6"}));

  // With no decided rows left there is nothing to prune: 151 pending and 55 new ones make 206, and
  // the table is allowed to exceed 200.
  db_test::exec(conn, "DELETE FROM agent_access_requests WHERE status != 'pending'");
  for (int idx = 0; idx < 55; ++idx) record("p" + std::to_string(idx), "scope", "profile");
  EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM agent_access_requests"), "206");
}

TEST_F(AccessRequests, SimultaneousFirstRefusalsMakeOneRowAndAllSucceed) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0}, failed{0}, told{0};
  std::vector<std::thread> threads;
  for (int idx = 0; idx < kThreads; ++idx)
    threads.emplace_back([&] {
      // Every thread waits until all eight have arrived, so that their calls overlap as far as
      // possible. Results are only counted here and checked after the joins.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto r = ar::record(db(), "racer", "scope", "full_rw", std::string("create_document"));
      if (!r) ++failed;
      else if (r->second) ++told;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // One thread creates the row and is told to notify; the other seven find it just notified and
  // only add their attempts.
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(row("COUNT(*), MAX(attempts)"), "1|" + std::to_string(kThreads));
}

TEST_F(AccessRequests, DecisionsNeedAPendingRequest) {
  EXPECT_EQ(ar::approve(db(), "req-missing", std::nullopt).error().display(),
            "Query execution failed: no such access request");
  EXPECT_EQ(ar::deny(db(), "req-missing").error().display(), "Query execution failed: no such access request");
  record("claude", "scope", "profile");
  const std::string id = only_id();
  // The id is trimmed before it is looked up. Once decided, a request can be neither approved
  // again nor denied.
  ASSERT_TRUE(ar::approve(db(), "  " + id + " ", std::nullopt).ok());
  EXPECT_EQ(ar::approve(db(), id, std::nullopt).error().display(),
            "Query execution failed: that request has already been decided");
  EXPECT_EQ(ar::deny(db(), id).error().display(), "Query execution failed: that request has already been decided");
}

TEST_F(AccessRequests, ScopeApprovalAddsTheTierAndTakesNothingAway) {
  db::update_agent_scope(db(), "claude", true, false, false).value();
  record("claude", "scope", "communication");
  // The third argument chooses a fact domain; for a scope request it has no effect, and the answer
  // names the tier alone.
  auto approved = ar::approve(db(), only_id(), std::string("ignored"));
  ASSERT_TRUE(approved.ok());
  EXPECT_EQ(approved->dump(), R"({"status":"approved","agent_id":"claude","granted":"communication access"})");
  EXPECT_TRUE(db::agent_has_scope(db(), "claude", "profile").value());
  EXPECT_TRUE(db::agent_has_scope(db(), "claude", "communication").value());
  EXPECT_FALSE(db::agent_has_scope(db(), "claude", "full_rw").value());
  // Read before the next request is recorded, while the table still has one row.
  EXPECT_EQ(row("status, decided_at IS NOT NULL"), "approved|1");

  // An agent never given any scope before can be approved too, and full_rw brings profile access
  // with it.
  record("stranger", "scope", "full_rw");
  EXPECT_EQ(ar::approve(db(), only_id(), std::nullopt)->at("granted"), "full_rw access");
  EXPECT_TRUE(db::agent_has_scope(db(), "stranger", "profile").value());
}

TEST_F(AccessRequests, UnknownTierCanBeRecordedAndDeniedButNotApproved) {
  // Recording checks the kind but not the tier, which is looked at only on approval. The failed
  // approval leaves the request pending, or only_id could not find it for the denial.
  record("claude", "scope", "admin");
  EXPECT_EQ(ar::approve(db(), only_id(), std::nullopt).error().display(), "Query execution failed: unknown scope tier");
  ASSERT_TRUE(ar::deny(db(), only_id()).ok());
  EXPECT_EQ(row("status"), "denied");
}

TEST_F(AccessRequests, FactDomainApprovalGrantsTheRequestedOrChosenDomain) {
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "claude", {"work"}).ok());
  record("claude", "fact_domain", "health");
  // The request names health, so the travel passed here is ignored. The answer lists all the
  // domains the agent now holds, in alphabetical order, not just the new one.
  EXPECT_EQ(ar::approve(db(), only_id(), std::string("travel"))->at("granted"), "fact domain(s): health, work");

  record("claude", "fact_domain", "");
  const std::string open_id = only_id();
  // A missing choice and a blank one are refused alike, and neither decides the request.
  for (std::optional<std::string> missing : {std::optional<std::string>(), std::optional<std::string>("   ")})
    EXPECT_EQ(ar::approve(db(), open_id, missing).error().display(),
              "Query execution failed: choose which fact domain to grant");
  EXPECT_EQ(only_id(), open_id);  // still pending
  EXPECT_EQ(ar::approve(db(), open_id, std::string(" travel "))->at("granted"),
            "fact domain(s): health, travel, work");

  record("claude", "fact_domain", "finance");
  EXPECT_EQ(ar::approve(db(), only_id(), std::nullopt)->at("granted"), "fact domain(s): finance, health, travel, work");
  // The star takes the place of the four named domains and is stored as the only entry.
  record("claude", "fact_domain", "*");
  EXPECT_EQ(ar::approve(db(), only_id(), std::nullopt)->at("granted"), "fact domain(s): *");
  EXPECT_EQ(db::facts::agent_fact_domains(db(), "claude").value(), (std::vector<std::string>{"*"}));
}

TEST_F(AccessRequests, ForgettingAnAgentRemovesEveryRequestOfIt) {
  record("claude", "scope", "profile");
  record("claude", "scope", "full_rw");
  record("other", "scope", "full_rw");
  // Both of claude's requests go, and the other agent's stays. An unknown agent or a database that
  // cannot be opened must not disturb the caller, so those calls just have to return.
  ar::forget_agent(db(), "claude");
  ar::forget_agent(db(), "unknown");
  ar::forget_agent(vault_.dir().str("missing/folder/x.db"), "claude");
  auto list = ar::list_pending(db()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["agent_id"], "other");
}

}  // namespace
