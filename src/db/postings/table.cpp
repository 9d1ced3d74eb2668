/*
 * Creates the tables for postings, their document links and their tombstones by running a fixed
 * list of statements in order, stopping at the first failure.
 */
#include "db/postings/table.hpp"

namespace db::postings {

DbResult<void> create_table(Connection& conn) {
  struct Step {
    const char* context;
    const char* sql;
  };
  // IF NOT EXISTS lets this run repeatedly, but it leaves an existing table untouched: a column or
  // CHECK value changed here does not reach a store that already has the table.
  static constexpr Step kSteps[] = {
      {"job_postings table: ", R"(CREATE TABLE IF NOT EXISTS job_postings (
          id TEXT PRIMARY KEY,
          company TEXT NOT NULL,
          title TEXT NOT NULL,
          url TEXT,
          posting_text TEXT,
          status TEXT NOT NULL DEFAULT 'saved' CHECK (status IN ('saved', 'applied', 'interviewing', 'offer', 'rejected', 'withdrawn')),
          notes TEXT,
          created_by TEXT,
          created_at DATETIME,
          updated_at DATETIME,
          applied_at DATETIME
        ))"},
      {"posting_documents table: ", R"(CREATE TABLE IF NOT EXISTS posting_documents (
          posting_id TEXT NOT NULL,
          file_path TEXT NOT NULL,
          doc_type TEXT,
          fact_refs TEXT NOT NULL DEFAULT '[]',
          linked_at DATETIME,
          PRIMARY KEY (posting_id, file_path)
        ))"},
      {"posting_tombstones table: ", R"(CREATE TABLE IF NOT EXISTS posting_tombstones (
          posting_id TEXT PRIMARY KEY,
          deleted_at TEXT NOT NULL
        ))"},
  };
  for (const Step& step : kSteps) {
    // The context names the table in the error; tables made by earlier steps are not dropped here.
    if (auto r = conn.execute(step.sql); !r)
      return common::Err(DbError::schema(std::string(step.context) + r.error().display()));
  }
  return {};
}

}  // namespace db::postings
