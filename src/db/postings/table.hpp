// Creation of the job-postings tables, run by the schema creation at every start.
#pragma once

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::postings {

// Creates `job_postings`, `posting_documents` and `posting_tombstones`.
DbResult<void> create_table(Connection& conn);

}  // namespace db::postings
