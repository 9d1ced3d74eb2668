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
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// Ensures the file entity and the profile's attendance link. Idempotent; the
// file itself is not looked at.
DbResult<void> ensure_file_attended_triple(const std::string& db_path, std::string_view file_path);
DbResult<void> ensure_file_attended_triple(Connection& conn, std::string_view file_path);

// ensure_file_attended_triple for many files, in two statements for all of
// them (the file entities, then the links): each statement that adds
// entities makes the entity name index write out what it holds, so a batch
// of files linked one by one wrote (and later merged) a small index segment
// per file.
DbResult<void> ensure_file_attended_triples(const std::string& db_path, const std::vector<std::string>& file_paths);

// While one is open on a thread, ensure_file_attended_triple called there
// only notes the file; write() then links the noted files that were kept,
// together (ensure_file_attended_triples). For a writer that stores many
// files in one transaction, each under a savepoint: end_file tells whether
// the files noted since the last call were kept or rolled back. What is
// not written when it closes is dropped.
class HeldFileLinks {
 public:
  HeldFileLinks();
  ~HeldFileLinks();
  HeldFileLinks(const HeldFileLinks&) = delete;
  HeldFileLinks& operator=(const HeldFileLinks&) = delete;
  void end_file(bool kept);
  DbResult<void> write(const std::string& db_path);

 private:
  friend DbResult<void> ensure_file_attended_triple(const std::string& db_path, std::string_view file_path);
  friend DbResult<void> ensure_file_attended_triple(Connection& conn, std::string_view file_path);
  HeldFileLinks* outer_;
  std::vector<std::string> kept_;
  std::vector<std::string> current_;
};

// Ensures the link of every distinct chunk source file; returns how many were
// ensured without error (failures are skipped silently) and prints the count
// when it is above 0.
DbResult<std::size_t> backfill_attended_triples(const std::string& db_path);

// Writes the Task and Outcome entities and the OUTCOME_OF links again from the
// tasks and outcomes tables (after a reset of the vault's derived data). The
// first failed write is returned; earlier writes stay.
DbResult<void> rebuild_task_outcome_graph(const std::string& db_path);

}  // namespace db
