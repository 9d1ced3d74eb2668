// A fresh encrypted database with the full schema, for the task, feed, chat
// and timeline store tests, with raw-SQL helpers and a short task creator.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/tasks/task_writes.hpp"
#include "../graph_test_fixture.hpp"

namespace task_test {

class TaskDb : public graph_test::GraphDb {
 protected:
  // A task with only a title (and optionally a description); its id.
  std::string create(const std::string& title, const db::OptText& description = std::nullopt) {
    auto task = db::create_task(db(), title, description, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(task.ok()) << (task.ok() ? "" : task.error().to_string_unredacted());
    return task.ok() ? (*task)["id"].get<std::string>() : std::string();
  }
  // Inserts a bare row with the given columns (SQL text of the values).
  void insert_task(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO tasks (id, title, status, linked_outcome_ids" + extra_columns + ") VALUES ('" + id +
         "', 'T " + id + "', 'Active', '[]'" + extra_values + ")");
  }
};

inline std::vector<std::string> keys_of(const common::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace task_test
