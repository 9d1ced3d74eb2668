// A small document index for the index tests: a schema-initialised database
// in a temporary folder and a writer of chunk rows as document processing
// stores them (one row per chunk, in reading order).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace index_fixture {

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::initialize_schema(vault.db_path());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }

  const std::string& db() const { return db_path_; }

  // Stores `count` chunks "<prefix>-0".. of `source_file`, all stamped
  // `created_at`, in reading order.
  void add_chunks(const std::string& source_file, int count, const std::string& created_at,
                  const std::string& prefix = "") {
    auto conn = db_test::open(db_path_);
    const std::string id_prefix = prefix.empty() ? source_file : prefix;
    for (int idx = 0; idx < count; ++idx) {
      auto r = conn.execute(
          "INSERT INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
          "VALUES (?, NULL, ?, NULL, ?, ?)",
          id_prefix + "-" + std::to_string(idx), "text " + std::to_string(idx) + " of " + source_file,
          source_file, created_at);
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
  }

  void sql(const std::string& statements) {
    auto conn = db_test::open(db_path_);
    db_test::exec(conn, statements);
  }

  std::string one(const std::string& query) {
    auto conn = db_test::open(db_path_);
    return db_test::one(conn, query);
  }

  std::vector<std::string> rows(const std::string& query) {
    auto conn = db_test::open(db_path_);
    return db_test::rows(conn, query);
  }

  test_support::TempVault vault;

 private:
  std::string db_path_ = vault.db_path();
};

}  // namespace index_fixture
