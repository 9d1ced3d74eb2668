// The facts tables, reading rows into records, the fact object and loading.
#include "db/facts/record.hpp"

#include <gtest/gtest.h>

#include "db/facts/table.hpp"
#include "facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;

// Checks how table rows become fact records, how the disputed flag is worked out on loading, and
// how the table is brought up to date from an older layout. The tests write with plain SQL, past
// the functions that validate a fact, so that they can store shapes those would not produce, and
// then read back through the loading functions. Loading is expected to tolerate a badly shaped
// column but to report a failed query.
class FactRecord : public FactsDb {
 protected:
  // The last four arguments are spliced in as SQL expressions, so the caller supplies the quotes:
  // "'[]'" stores text and "NULL" stores a null. The id is quoted here. Version is fixed at 3,
  // which is where the "@v3" in the expected ref comes from.
  void insert_raw(const std::string& id, const std::string& fields, const std::string& tags,
                  const std::string& sources, const std::string& updated_at = "'t'") {
    sql("INSERT INTO facts (id, domain, kind, statement, fields, tags, sources, status, version, updated_at) "
        "VALUES ('" + id + "', 'career', 'role', 's " + id + "', " + fields + ", " + tags + ", " + sources +
        ", 'inferred', 3, " + updated_at + ")");
  }
};

TEST_F(FactRecord, StoredJsonOfTheWrongShapeReadsEmpty) {
  insert_raw("fact-1", "'[]'", R"('["a",3,null,"b"]')", R"('{"file":"x"}')", "NULL");
  insert_raw("fact-2", "'12'", "'not json'", R"('[{"file":"x"},7]')");
  insert_raw("fact-3", "'oops'", "'[]'", "'[]'");
  insert_raw("fact-4", R"('{"employer":"Acme","title":"Engineer"}')", "'[]'", "'[]'");
  const Json first = fact("fact-1").to_json();
  // An array in fields reads as an empty object and an object in sources as an empty array. The
  // tags keep the strings "a" and "b" and lose 3 and null, and the null time becomes an empty
  // string.
  EXPECT_EQ(first.dump(),
            R"({"id":"fact-1","ref":"fact-1@v3","domain":"career","kind":"role","statement":"s fact-1",)"
            R"("fields":{},"do_not_alter":[],"tags":["a","b"],"status":"inferred","version":3,"sources":[],)"
            R"("parent_id":null,"dispute_group":null,"updated_at":"","disputed":false})");
  // Unlike tags, the elements of sources are not filtered: the array is kept whole, with the bare
  // 7.
  EXPECT_EQ(fact("fact-2").to_json()["sources"].dump(), R"([{"file":"x"},7])");
  EXPECT_TRUE(fact("fact-2").tags.empty());
  EXPECT_EQ(fact("fact-3").to_json()["fields"], Json::object());
  // The list holds the key names of fields, not their values.
  EXPECT_EQ(fact("fact-4").to_json()["do_not_alter"], Json::array({"employer", "title"}));
}

TEST_F(FactRecord, DisputedNeedsTwoLiveMembersOfAGroup) {
  const std::string a = add("Works at Acme"), b = add("Works at Initech"), c = add("Lives in Oslo");
  sql("UPDATE facts SET dispute_group = 'dispute-x' WHERE id IN ('" + a + "', '" + b + "')");
  sql("UPDATE facts SET dispute_group = 'dispute-y' WHERE id = '" + c + "'");
  auto conn = db::facts::open(db());
  auto all = db::facts::load_all(*conn);
  ASSERT_TRUE(all.ok());
  // The third fact has a group as well, but it is the only member, so a set dispute_group alone
  // does not make a fact disputed.
  for (const auto& f : *all) EXPECT_EQ(f.disputed, f.id != c) << f.statement;
  EXPECT_TRUE(fact(a).disputed);
  EXPECT_FALSE(fact(c).disputed);

  // Rejecting one of two members leaves a single live one, so both flags go false although both
  // rows still carry the group.
  sql("UPDATE facts SET status = 'rejected' WHERE id = '" + b + "'");
  EXPECT_FALSE(fact(a).disputed);
  EXPECT_FALSE(fact(b).disputed);
  // A missing id is a successful load with an empty optional, so callers must test both the result
  // and the value.
  auto missing = db::facts::load_fact(*conn, "fact-none");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(FactRecord, LoadAllReportsAFailedStepInsteadOfAShortList) {
  add("Works at Acme");
  add("Lives in Oslo");
  // A function that fails on the second row makes the step fail part-way.
  auto conn = db::facts::open(db());
  ASSERT_TRUE(conn.ok());
  // The table is moved aside so that a temporary view can answer under its name. Such a view
  // exists only on the connection that made it, which is why load_all is given this same conn.
  db_test::exec(*conn, "ALTER TABLE facts RENAME TO facts_real");
  db_test::exec(*conn,
                "CREATE TEMP VIEW facts AS SELECT id, domain, kind, statement, fields, tags, sources, status, "
                "version, parent_id, dispute_group, CASE WHEN rowid = 2 THEN json('bad') ELSE updated_at END AS "
                "updated_at FROM facts_real");
  auto all = db::facts::load_all(*conn);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind(), db::DbError::Kind::Query);
  // The message is the one SQLite raises for json('bad'), so the cause of the failure reaches the
  // caller.
  EXPECT_NE(all.error().text().find("malformed JSON"), std::string::npos) << all.error().text();
}

TEST_F(FactRecord, TableCreationIsRepeatableAndMigratesOlderTables) {
  auto conn = db_test::open(db());
  // Running this on a table that already has both columns must succeed and leave each of them
  // there once.
  ASSERT_TRUE(db::facts::create_table(conn).ok());
  EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM pragma_table_info('facts') WHERE name IN ('dispute_group', "
                               "'updated_at')"),
            "2");

  // An older table without the two columns.
  db_test::exec(conn,
                "DROP TABLE facts; CREATE TABLE facts (id TEXT PRIMARY KEY, domain TEXT NOT NULL, kind TEXT NOT "
                "NULL, statement TEXT NOT NULL, fields TEXT NOT NULL DEFAULT '{}', tags TEXT NOT NULL DEFAULT '[]', "
                "sources TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL CHECK (status IN ('inferred', "
                "'user_confirmed', 'rejected')), version INTEGER NOT NULL DEFAULT 1, parent_id TEXT, proposed_by "
                "TEXT, proposed_at DATETIME, confirmed_by TEXT, confirmed_at DATETIME, reviewed_by TEXT, "
                "reviewed_at DATETIME);"
                "INSERT INTO facts (id, domain, kind, statement, status, proposed_at) VALUES ('f1', 'd', 'k', 's', "
                "'inferred', '2024-01-01T00:00:00.000Z');"
                "INSERT INTO facts (id, domain, kind, statement, status, proposed_at, confirmed_at, reviewed_at) "
                "VALUES ('f2', 'd', 'k', 's2', 'inferred', '2024-01-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z', "
                "'2024-03-01T00:00:00.000Z');"
                "INSERT INTO facts (id, domain, kind, statement, status) VALUES ('f3', 'd', 'k', 's3', 'inferred');");
  // The new updated_at is filled from the times a row already has: f1 has only its proposal time,
  // and f2 takes its March review over the February confirmation and the January proposal.
  ASSERT_TRUE(db::facts::create_table(conn).ok());
  EXPECT_EQ(db_test::rows(conn, "SELECT id, updated_at FROM facts WHERE id != 'f3' ORDER BY id"),
            (std::vector<std::string>{"f1|2024-01-01T00:00:00.000Z", "f2|2024-03-01T00:00:00.000Z"}));
  // f3 has no time to copy, so it receives the present one. The 24 characters are the length of
  // the full form with milliseconds and "Z", and text in that form sorts in time order, which
  // makes the string comparison valid.
  const std::string now = db_test::one(conn, "SELECT updated_at FROM facts WHERE id = 'f3'");
  EXPECT_EQ(now.size(), 24u);
  EXPECT_GT(now, "2026-01-01");

  // The stored word is "user_confirmed"; plain "confirmed" fails the column's CHECK, and that
  // constraint must still hold after the migration.
  auto refused = conn.execute(
      "INSERT INTO facts (id, domain, kind, statement, status) VALUES ('f4', 'd', 'k', 's', 'confirmed')");
  EXPECT_FALSE(refused.ok());
}

}  // namespace
