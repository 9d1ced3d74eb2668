// A fresh encrypted database with the full schema, for the task, feed, chat
// and timeline store tests, with raw-SQL helpers and a short task creator.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/schema.hpp"
#include "db/tasks/task_writes.hpp"
#include "../db_test_util.hpp"
#include "test_support.hpp"

namespace task_test {

class TaskDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::initialize_schema(db());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  const std::string& db() const { return db_path_; }
  void exec(const std::string& sql) {
    auto conn = db_test::open(db());
    db_test::exec(conn, sql);
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto conn = db_test::open(db());
    return db_test::rows(conn, sql);
  }
  std::string one(const std::string& sql) {
    auto conn = db_test::open(db());
    return db_test::one(conn, sql);
  }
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

  test_support::TempVault vault;
  std::string db_path_ = vault.db_path();
};

inline std::vector<std::string> keys_of(const common::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace task_test
