// A real encrypted database for files sent through the processing pipeline,
// with the test embedder (the fallback vector of the trimmed text) and the
// chunk texts a file left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/pipeline.hpp"
#include "test_support.hpp"

namespace pipeline_fixture {

class PipelineDb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok()); }

  // Runs the pipeline on one file; what it printed is kept in stdout_text
  // and stderr_text.
  common::Result<std::size_t, ingestion::IngestionError> process(const std::string& path) {
    test_support::CaptureStdout quiet;
    testing::internal::CaptureStderr();
    auto r = ingestion::process_document_inner(path, vault.db_path(), nullptr, embed);
    stderr_text = testing::internal::GetCapturedStderr();
    stdout_text = quiet.finish();
    return r;
  }

  // The stored chunk texts of the file, in the order they were written.
  std::vector<std::string> stored(const std::string& path) {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    auto stmt = conn->prepare("SELECT content FROM embeddings WHERE source_file = ? ORDER BY rowid");
    EXPECT_TRUE(stmt->bind(1, db::canonical_file_path(path)).ok());
    std::vector<std::string> out;
    while (stmt->step().value()) out.push_back(stmt->text(0).value());
    return out;
  }

  test_support::TempVault vault;
  std::string stdout_text, stderr_text;
  ingestion::ChunkEmbedder embed = [](std::string_view text) {
    return embeddings::fallback_embedding(common::trim(text), "test");
  };
};

}  // namespace pipeline_fixture
