// The duplicate-file report over 10,000 indexed files made in a temporary
// folder: files per second on the first run (every file sharing a size is
// read and hashed) and on the second run (every hash comes from the cache).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/crypto.hpp"
#include "db/duplicates.hpp"
#include "db/schema.hpp"
#include "test_support.hpp"

namespace {

constexpr int kFiles = 10000;

// Sizes from 1 to 8 KiB, every fifth file a copy of the one before it.
std::string content_of(int idx) {
  const int origin = idx % 5 == 4 ? idx - 1 : idx;
  const std::size_t size = 1024 * (1 + static_cast<std::size_t>(origin % 8));
  std::string text = "file " + std::to_string(origin) + " ";
  while (text.size() < size) text += static_cast<char>('a' + (text.size() * 7 + static_cast<std::size_t>(origin)) % 26);
  text.resize(size);
  return text;
}

bool make_index(const test_support::TempVault& vault) {
  if (!db::initialize_schema(vault.db_path())) return false;
  auto conn = db::connect(vault.db_path());
  if (!conn || !conn->execute("BEGIN")) return false;
  for (int idx = 0; idx < kFiles; ++idx) {
    const auto folder = vault.dir().path() / ("notes" + std::to_string(idx % 100));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / ("note " + std::to_string(idx) + ".md")).string();
    test_support::write_file(path, content_of(idx));
    if (!conn->execute("INSERT INTO embeddings (chunk_id, content, source_file) VALUES (?, ?, ?)",
                       "chunk-" + std::to_string(idx), "text", path))
      return false;
  }
  return conn->execute("COMMIT").ok();
}

bool timed_run(const test_support::TempVault& vault, const char* label) {
  const auto start = std::chrono::steady_clock::now();
  auto report = db::duplicates::duplicate_report(vault.db_path(), db::duplicates::hash_budget_bytes(std::nullopt));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!report) {
    std::fprintf(stderr, "duplicate report failed: %s\n", report.error().to_string_unredacted().c_str());
    return false;
  }
  const auto& summary = (*report)["summary"];
  std::printf("duplicates %-13s %6d files in %7.3f s: %9.0f files/s (identical groups %s, complete %s)\n", label,
              kFiles, seconds, kFiles / seconds, summary["identical_groups"].dump().c_str(),
              summary["complete"].dump().c_str());
  return true;
}

}  // namespace

int main() {
  test_support::TempVault vault;
  if (!make_index(vault)) {
    std::fprintf(stderr, "could not build the fixture index\n");
    return 1;
  }
  return timed_run(vault, "first run") && timed_run(vault, "cached run") ? 0 : 1;
}
