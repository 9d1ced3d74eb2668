// embed_text through the process-wide model slot. The slot is filled once
// per process, so each case runs in a fresh child process (this test program
// again, limited to one EmbeddingsChild case) with its own data home, and
// the parent checks what the child wrote to its console.
#include "embeddings_test_util.hpp"

#include "ingestion/embeddings/embedder.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using embeddings_test::ProcessResult;
using test_support::TempDir;

// Tests text embedding in two halves that pair up by name. An EmbedText case lays out a data home
// in a temporary folder, starts this same program through run_child with the name of one
// EmbeddingsChild case, then judges the exit code, stdout and stderr. The child case makes the
// embedding calls and checks the vectors; it skips itself when the marker variable read here is
// absent, as in an ordinary full run. The halves share nothing but environment variables and
// files, so model files must be in place before run_child is called.
bool in_child() { return std::getenv("EMBEDDINGS_TEST_CHILD") != nullptr; }

ProcessResult run_child(const std::string& test, const std::string& data_home,
                        std::map<std::string, std::optional<std::string>> env = {}) {
  env["EMBEDDINGS_TEST_CHILD"] = "1";
  env["XDG_DATA_HOME"] = data_home;
  // On Linux this link leads to the running executable, whatever the working directory. A child
  // case that skipped itself would also exit with 0, but gtest then reports 0 passed tests and the
  // check below fails.
  auto r = embeddings_test::run_process({"/proc/self/exe", "--gtest_filter=EmbeddingsChild." + test}, env);
  // A filter that matched nothing would pass trivially.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
  return r;
}

// Must name the folder the child reads once XDG_DATA_HOME is data_home. The child cases reach it
// as model_cache_dir() plus the model's name, so a change to either path has to be made in both.
fs::path model_dir_under(const fs::path& data_home) {
  return data_home / "VellumarkVault" / "models" / "all-MiniLM-L6-v2";
}

// A final newline starts no further line: "a\nb\n" gives two entries and empty text gives none, so
// the counts checked below are the numbers of lines printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares bytes rather than values, so 0.0 and -0.0 differ. The size test comes first and keeps
// memcmp within both vectors.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// ---- parent side ----

TEST(EmbedText, WhiteSpaceOnlyTextGivesZerosWithoutTouchingTheModel) {
  TempDir dir;
  auto r = run_child("EmptyText", dir.str("data"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(EmbedText, UsesTheCachedModelFromManyThreadsAtOnce) {
  TempDir dir;
  embeddings_test::write_model(model_dir_under(dir.path() / "data"));
  auto r = run_child("LoadedModel", dir.str("data"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Downloading"), std::string::npos) << r.out;
}

TEST(EmbedText, BrokenModelFilesGiveTheFallbackWithTheSameReasonEveryTime) {
  struct Case {
    const char* damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"tokenizer", "tokenizer.json: not valid JSON"},
      {"truncated", "model.safetensors is truncated or damaged"},
      {"shape", "tensor encoder.layer.0.output.dense.weight has shape [32, 63], expected [32, 64]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    TempDir dir;
    fs::path model = model_dir_under(dir.path() / "data");
    embeddings_test::write_model(model);
    if (std::string(c.damage) == "tokenizer") {
      embeddings_test::write_text(model / "tokenizer.json", "{\"model\":");
    } else if (std::string(c.damage) == "truncated") {
      // Only the tail goes: the JSON header still promises the full length, while the last tensor,
      // 32 floats or 128 bytes, has lost 25 of its floats.
      fs::resize_file(model / "model.safetensors", fs::file_size(model / "model.safetensors") - 100);
    } else {
      auto tensors = embeddings_test::random_tensors({}, embeddings_test::small_vocab().size());
      for (auto& t : tensors)
        if (t.name == "encoder.layer.0.output.dense.weight") {
          t.shape = {32, 63};
          // Cut along with the shape, so the header's offsets still match the 2016 stored floats
          // and the mismatch with the configured sizes is what gets reported.
          t.values.resize(32 * 63);
        }
      embeddings_test::write_text(model / "model.safetensors", embeddings_test::safetensors_bytes(tensors));
    }
    auto r = run_child("BrokenModel", dir.str("data"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Three texts fell back for one reason: one line for it, one for the other.
    auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("[Vellumark] Using fallback embedder: Embedding model initialisation failed: "))
        << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[Vellumark] Using fallback embedder: expected");
    EXPECT_EQ(r.out.find("Downloading"), std::string::npos) << r.out;
  }
}

TEST(EmbedText, UncreatableCacheFolderGivesTheFallback) {
  TempDir dir;
  // A regular file where the data home should be makes creating folders below it fail for root as
  // well, which removing permissions would not.
  embeddings_test::write_text(dir.path() / "not-a-folder", "x");
  auto r = run_child("UncreatableCache", dir.str("not-a-folder"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("[Vellumark] Using fallback embedder: cannot create model cache dir: ")) << lines[0];
}

// ---- child side: run only inside the child processes above ----

TEST(EmbeddingsChild, EmptyText) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process";
  test_support::CaptureStdout capture;
  auto a = embeddings::embed_text("");
  auto b = embeddings::embed_text(" \n\t\r\u3000\u00a0 ");
  auto batch = embeddings::embed_texts({"", "  "});
  // Taken before the first assertion, so that gtest's failure messages go to the real stdout,
  // where the parent picks them up.
  std::string printed = capture.finish();
  const std::vector<float> zeros(384, 0.0f);
  EXPECT_TRUE(bit_equal(a, zeros));
  EXPECT_TRUE(bit_equal(b, zeros));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_TRUE(bit_equal(batch[0], zeros));
  EXPECT_TRUE(bit_equal(batch[1], zeros));
  EXPECT_EQ(printed, "");
  // The slot was never filled: filling it creates the cache folder first.
  EXPECT_FALSE(fs::exists(embeddings::model_cache_dir()));
}

TEST(EmbeddingsChild, LoadedModel) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process";
  const std::vector<std::string> texts = {"Hello, world!", "Café naïve", "中文 text", "the quick brown fox"};
  auto direct = embeddings::Embedder::load(
      embeddings::ModelPaths::in(fs::path(embeddings::model_cache_dir()) / "all-MiniLM-L6-v2"));
  ASSERT_TRUE(direct) << direct.error();
  auto raw = direct->embed(texts);
  ASSERT_TRUE(raw);
  for (auto& v : *raw) embeddings::normalize_embedding(v);

  // Eight threads start at once, so several wait for the one load.
  std::vector<std::vector<std::vector<float>>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Thread t starts at text t mod 4, so thread 1 asks for texts 1, 2, 3, 0 and different texts
      // are in flight together. Each thread appends to its own got[t], and got was sized
      // beforehand, so no lock is needed.
      for (std::size_t i = 0; i < texts.size(); ++i) got[t].push_back(embeddings::embed_text(texts[(i + t) % texts.size()]));
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < 8; ++t)
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& want = (*raw)[(i + t) % texts.size()];
      ASSERT_EQ(got[t][i].size(), want.size());
      // The reference came from one call with four texts, the threads' vectors from calls with
      // one, hence a tolerance instead of bit equality.
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[t][i][k], want[k], 1e-5f);
    }

  auto plain = embeddings::embed_text("Hello, world!");
  EXPECT_TRUE(bit_equal(embeddings::embed_text("  \n Hello, world!\t\u3000"), plain));
  double norm = 0;
  for (float x : plain) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-6);

  auto batch = embeddings::embed_texts({"Hello, world!", " ", "Café naïve"});
  ASSERT_EQ(batch.size(), 3u);
  for (std::size_t k = 0; k < plain.size(); ++k) EXPECT_NEAR(batch[0][k], plain[k], 1e-6f);
  // A blank text keeps its place in the batch, and its zeros number 384 even though this test
  // model was written with a hidden size of 32.
  EXPECT_TRUE(bit_equal(batch[1], std::vector<float>(384, 0.0f)));
  auto cafe = embeddings::embed_text("Café naïve");
  for (std::size_t k = 0; k < cafe.size(); ++k) EXPECT_NEAR(batch[2][k], cafe[k], 1e-6f);
}

TEST(EmbeddingsChild, BrokenModel) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process";
  auto first = embeddings::embed_text("hello");
  // Repairing the files changes nothing: a failed load is not tried again.
  embeddings_test::write_model(fs::path(embeddings::model_cache_dir()) / "all-MiniLM-L6-v2");
  auto again = embeddings::embed_text("  hello\n");
  auto other = embeddings::embed_text("other");
  // The vector depends on the text and not on the reason, so a different reason still has to yield
  // the same bits.
  auto expected = embeddings::fallback_embedding("hello", "expected");
  EXPECT_EQ(first.size(), 384u);
  EXPECT_TRUE(bit_equal(first, expected));
  EXPECT_TRUE(bit_equal(again, expected));
  EXPECT_FALSE(bit_equal(other, expected));
}

TEST(EmbeddingsChild, UncreatableCache) {
  if (!in_child()) GTEST_SKIP() << "runs in a child process";
  auto a = embeddings::embed_text("hello");
  auto b = embeddings::embed_texts({"hello"});
  EXPECT_EQ(a.size(), 384u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(bit_equal(a, b[0]));
}

}  // namespace
