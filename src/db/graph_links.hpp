// Links derived from other data rather than told by an agent:
//  - attendance: the profile entity "ATTENDED" every indexed file, through a
//    "Data_Source" entity "file:<canonical path>" named after the file; the
//    link's id is "profile-default_attended_" followed by the file entity id
//    with every space, "/", ":" and "\" written as "_";
//  - task outcomes: "Task" and "Outcome" entities from the tasks and outcomes
//    tables, and "OUTCOME_OF" from each outcome to its task.
// Nothing runs in a transaction; the "OR IGNORE" inserts make concurrent
// ensures of one file end as one row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/error.hpp"

namespace db {

// Ensures the file entity and the profile's attendance link. Idempotent; the
// file itself is not looked at.
DbResult<void> ensure_file_attended_triple(const std::string& db_path, std::string_view file_path);

// Ensures the link of every distinct chunk source file; returns how many were
// ensured without error (failures are skipped silently) and prints the count
// when it is above 0.
DbResult<std::size_t> backfill_attended_triples(const std::string& db_path);

// Writes the Task and Outcome entities and the OUTCOME_OF links again from the
// tasks and outcomes tables (after a reset of the vault's derived data). The
// first failed write is returned; earlier writes stay.
DbResult<void> rebuild_task_outcome_graph(const std::string& db_path);

}  // namespace db
