// Deleting a task with everything that hangs from it: its outcomes and their
// links, the graph entities of the task and of its outcomes with all their
// relationships, and, for a recurring template, its instances dated today or
// later, each removed the same way. Every removed task leaves a tombstone
// that device sync carries to paired devices.
//
// A real deletion runs in one write transaction: it removes all of that or,
// on any failure (an instance's included), nothing. Parent links that loop
// back (a task that is its own parent, or a cycle) are followed once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

struct TaskDeleteScope {
  struct Instance {
    std::string id, title;
  };
  struct Outcome {
    std::string id, outcome_type, date;
  };
  std::vector<Instance> future_instances;
  std::vector<Outcome> outcomes;
  std::int64_t outcome_count = 0;       // own outcomes and those of the future instances
  std::int64_t relationship_count = 0;  // distinct triples touching any entity of the scope
};

DbResult<TaskDeleteScope> task_delete_scope(Connection& conn, const std::string& task_id);

// The report {dry_run (dry run only), task_id, task_title, outcomes,
// outcome_count, relationship_count, future_instances}.
DbResult<common::Json> delete_task_impl(const std::string& db_path, const std::string& task_id, bool dry_run);

}  // namespace db
