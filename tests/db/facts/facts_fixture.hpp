// A real encrypted database with the schema, and small helpers to propose
// and look at facts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "db/facts/propose.hpp"
#include "db/facts/record.hpp"
#include "db/facts/review.hpp"
#include "db/schema.hpp"
#include "../db_test_util.hpp"
#include "test_support.hpp"

namespace facts_test {

using common::Json;

// GoogleTest builds a new fixture object for each test, so every test gets its own vault and an
// empty schema. The helpers go through the database path and open their own connections, so a test
// sees what was really stored and not state held in memory.
class FactsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    auto r = db::initialize_schema(db());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  std::string db() const { return vault_.db_path(); }

  static Json proposal(const std::string& statement, const std::string& domain = "career",
                       const std::string& kind = "role") {
    // The one source is needed: a proposal without any is refused.
    return Json{{"domain", domain}, {"kind", kind}, {"statement", statement}, {"sources", {{{"file", "cv.pdf"}}}}};
  }
  // Proposes and gives the stored fact's id.
  std::string add_proposal(const Json& p) {
    // No grants list is passed, which lets every domain through.
    auto r = db::facts::propose_fact(db(), p, "agent-a", std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    // ASSERT can't be used in a function that returns a value, so a failure is recorded and an
    // empty id returned. For a duplicate this is the id of the fact already stored.
    return r.ok() ? (*r)["fact"]["id"].get<std::string>() : std::string();
  }
  std::string add(const std::string& statement, const std::string& domain = "career",
                  const std::string& kind = "role") {
    return add_proposal(proposal(statement, domain, kind));
  }
  std::string add_confirmed(const std::string& statement, const std::string& domain = "career",
                            const std::string& kind = "role") {
    const std::string id = add(statement, domain, kind);
    // The empty object means no edits: the fact is confirmed as proposed.
    EXPECT_TRUE(db::facts::confirm_fact(db(), id, Json::object(), "tester").ok());
    return id;
  }
  void sql(const std::string& statement) {
    auto conn = db_test::open(db());
    db_test::exec(conn, statement);
  }
  std::string one(const std::string& query) {
    auto conn = db_test::open(db());
    return db_test::one(conn, query);
  }
  db::facts::Fact fact(const std::string& id) {
    auto conn = db::facts::open(db());
    EXPECT_TRUE(conn.ok());
    auto f = db::facts::load_fact(*conn, id);
    EXPECT_TRUE(f.ok() && f->has_value()) << id;
    // After a failed load a default Fact lets the test run on to its own checks instead of reading
    // an empty result.
    return f.ok() && f->has_value() ? **f : db::facts::Fact{};
  }
  // Rejected facts still have their row and count as existing.
  bool exists(const std::string& id) { return one("SELECT COUNT(*) FROM facts WHERE id = '" + id + "'") == "1"; }

  test_support::TempVault vault_;
};

inline std::string message(const db::DbError& e) { return e.text(); }

}  // namespace facts_test
