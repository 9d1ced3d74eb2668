/*
 * Brings the facts tables to their current shape and can be run repeatedly on the same database.
 * The order matters: the facts table must exist before columns are added, and updated_at must
 * exist before it is filled. That fill takes the latest of the reviewed, confirmed and proposed
 * times, compared as text, or the current time when none is set. A failed table or index creation
 * ends the run with an error naming the step.
 */
#include "db/facts/table.hpp"

namespace db::facts {

DbResult<void> create_table(Connection& conn) {
  auto fail = [](const char* what, const SqlError& e) {
    return common::Err(DbError::schema(std::string(what) + e.display()));
  };
  if (auto r = conn.execute(R"(CREATE TABLE IF NOT EXISTS facts (
      id TEXT PRIMARY KEY,
      domain TEXT NOT NULL,
      kind TEXT NOT NULL,
      statement TEXT NOT NULL,
      fields TEXT NOT NULL DEFAULT '{}',
      tags TEXT NOT NULL DEFAULT '[]',
      sources TEXT NOT NULL DEFAULT '[]',
      status TEXT NOT NULL CHECK (status IN ('inferred', 'user_confirmed', 'rejected')),
      version INTEGER NOT NULL DEFAULT 1,
      parent_id TEXT,
      dispute_group TEXT,
      proposed_by TEXT,
      proposed_at DATETIME,
      confirmed_by TEXT,
      confirmed_at DATETIME,
      reviewed_by TEXT,
      reviewed_at DATETIME,
      updated_at TEXT
    ))");
      !r)
    return fail("facts table: ", r.error());
  // These fail on every database that already has the columns.
  (void)conn.execute("ALTER TABLE facts ADD COLUMN dispute_group TEXT");
  (void)conn.execute("ALTER TABLE facts ADD COLUMN updated_at TEXT");
  (void)conn.execute(
      "UPDATE facts SET updated_at = COALESCE(NULLIF(MAX(COALESCE(reviewed_at, ''), "
      "COALESCE(confirmed_at, ''), COALESCE(proposed_at, '')), ''), "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) WHERE updated_at IS NULL OR updated_at = ''");
  // The primary key allows one tombstone per fact; the merge's upsert relies on it for its
  // conflict clause.
  if (auto r = conn.execute(
          "CREATE TABLE IF NOT EXISTS fact_tombstones (fact_id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)");
      !r)
    return fail("fact_tombstones table: ", r.error());
  if (auto r = conn.execute(
          "CREATE INDEX IF NOT EXISTS idx_facts_domain_status ON facts(domain, status)");
      !r)
    return fail("facts index: ", r.error());
  if (auto r = conn.execute(
          "CREATE TABLE IF NOT EXISTS agent_fact_domains (agent_id TEXT NOT NULL, domain TEXT NOT "
          "NULL, PRIMARY KEY (agent_id, domain))");
      !r)
    return fail("agent_fact_domains table: ", r.error());
  return {};
}

}  // namespace db::facts
