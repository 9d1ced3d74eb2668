// Indexing onto a file system that fills up, a real one: a tmpfs of 32 MB
// mounted in a mount namespace of this process (root only; skipped where it
// is not allowed). The writes that fail for lack of space are said once,
// no file is reported failed or dropped, and once there is space again
// every file is stored without a restart, each "Processed N chunks" line
// said once, after its commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "small_file_system.hpp"
#include "watcher_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watcher_test::eventually;
using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;
using test_support::fill_up_to;
using test_support::SmallFileSystem;

std::int64_t count(const std::string& db, const std::string& sql) {
  auto conn = db::crypto::open_encrypted(db);
  if (!conn) return -1;
  auto stmt = conn->prepare(sql);
  return stmt && stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
}

// Notes of 300 words each, few of them shared, so that each needs pages of
// its own in every index.
void write_notes(VaultEnv& env, int notes) {
  for (int n = 0; n < notes; ++n) {
    std::string text = "Quarry ledger " + std::to_string(n) + ".";
    for (int w = 0; w < 300; ++w) text += " stone" + std::to_string((n * 7919 + w * 104729) % 1000003);
    env.file("notes/n-" + std::to_string(n) + ".md", text + "\n");
  }
}

// A vault beside a database on a small file system, and what the back end
// says meanwhile.
struct SmallDiskVault {
  explicit SmallDiskVault(const char* size) : small(size) {}
  SmallFileSystem small;
  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
  StdoutFile err{env.scratch / "stderr.txt", 2};
  std::string db = small ? (small.path() / "memory.db").string() : std::string();

  std::size_t failed_files() const {
    std::size_t failed = 0;
    for (const auto& [name, payload] : events.all())
      failed += name == "ingestion-status" && payload.value("status", "") == "failed";
    return failed;
  }
};

TEST(DiskFull, WritesThatFailForLackOfSpaceAreSaidOnceAndEveryFileIsStoredOnceThereIsSpace) {
  SmallDiskVault run("32m");
  if (!run.small) GTEST_SKIP() << "mounting a small file system is not allowed here";
  auto& [small, env, events, out, err, db] = run;
  ASSERT_TRUE(db::initialize_schema(db).ok());

  constexpr int kNotes = 400;
  write_notes(env, kNotes);
  // The database has about a megabyte left: the notes need several.
  {
    const std::uint64_t free = small.free_bytes();
    ASSERT_GT(free, std::uint64_t{2} << 20);
    std::ofstream filler(small.path() / "filler", std::ios::binary);
    const std::string block(1 << 16, 'x');
    for (std::uint64_t written = 0; written + block.size() < free - (std::uint64_t{1} << 20); written += block.size())
      filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  std::thread walk([&] { ingestion::ingest_root_directory(env.vault_dir, db, events.handle()); });
  ASSERT_TRUE(eventually([&] { return err.has("disk full: indexing paused"); }, 60s)) << err.text();
  // A note saved while the disk is full.
  const std::string late = env.file("late.md", "Written while the disk was full: basalt.");
  std::thread save([&] { ingestion::handle_discovered_file(late, db, events.handle()); });
  std::this_thread::sleep_for(2s);
  fs::remove(small.path() / "filler");

  const bool all = eventually([&] { return count(db, "SELECT COUNT(*) FROM file_cache") == kNotes + 1; }, 120s);
  walk.join();
  save.join();
  ASSERT_TRUE(all) << count(db, "SELECT COUNT(*) FROM file_cache") << " files stored\n" << err.text();

  // Once per pause, not once per file: near the edge a batch may still fit,
  // so the disk may fill again before the space is freed, and each such
  // pause ends with a line that writes succeed again.
  // The writer says so after its bookkeeping of the last commit, and the
  // files' lines come from the thread that reports them: a moment after the
  // rows can be seen.
  const std::size_t pauses = err.occurrences("disk full: indexing paused");
  EXPECT_GE(pauses, 1u) << err.text();
  (void)eventually([&] {
    return out.occurrences("indexing resumed") >= pauses && out.occurrences("Processed ") >= kNotes + 1;
  }, 20s);
  EXPECT_EQ(out.occurrences("indexing resumed"), pauses) << out.text();
  EXPECT_EQ(run.failed_files(), 0u);
  // Said once per file, after its commit: none for the rows that rolled back.
  EXPECT_EQ(out.occurrences("Processed "), static_cast<std::size_t>(kNotes + 1)) << out.text();
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT source_file) FROM embeddings"), kNotes + 1);
  auto conn = db::crypto::open_encrypted(db);
  ASSERT_TRUE(conn.ok());
  auto check = conn->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok() && check->step().value_or(false));
  EXPECT_EQ(check->text(0).value_or(""), "ok");
}

// Space that comes back a little at a time, as when the user clears a few
// files: each bit is used (the batch that failed is tried again smaller),
// and the disk filling again before the files held back are stored is the
// same pause, not a new one, so the console says it once and says once
// that indexing resumed.
TEST(DiskFull, ADiskThatStaysNearlyFullIsSaidPausedOnceAndItsFilesAreStoredAsSpaceComesBack) {
  SmallDiskVault run("64m");
  if (!run.small) GTEST_SKIP() << "mounting a small file system is not allowed here";
  auto& [small, env, events, out, err, db] = run;
  ASSERT_TRUE(db::initialize_schema(db).ok());
  constexpr int kNotes = 400;
  write_notes(env, kNotes);
  std::vector<fs::path> pieces = fill_up_to(small, std::uint64_t{1} << 20);
  ASSERT_GT(pieces.size(), 32u);

  const auto stored = [&] { return count(db, "SELECT COUNT(*) FROM file_cache"); };
  std::thread walk([&] { ingestion::ingest_root_directory(env.vault_dir, db, events.handle()); });
  ASSERT_TRUE(eventually([&] { return err.has("disk full: indexing paused"); }, 60s)) << err.text();
  // A megabyte back, twice: some files fit each time, not all of them.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(2s);
    const std::int64_t before = stored();
    for (int k = 0; k < 4; ++k) {
      fs::remove(pieces.back());
      pieces.pop_back();
    }
    EXPECT_TRUE(eventually([&] { return stored() > before; }, 30s)) << "nothing stored with a megabyte back";
  }
  std::this_thread::sleep_for(2s);
  EXPECT_LT(stored(), kNotes);
  for (const auto& piece : pieces) fs::remove(piece);

  const bool all = eventually([&] { return stored() == kNotes; }, 120s);
  walk.join();
  ASSERT_TRUE(all) << stored() << " files stored\n" << err.text();
  EXPECT_TRUE(eventually([&] { return out.has("indexing resumed"); }, 10s));
  EXPECT_EQ(err.occurrences("indexing paused"), 1u) << err.text();
  EXPECT_EQ(out.occurrences("indexing resumed"), 1u) << out.text();
  (void)eventually([&] { return out.occurrences("Processed ") >= kNotes; }, 10s);
  EXPECT_EQ(out.occurrences("Processed "), static_cast<std::size_t>(kNotes));
  EXPECT_EQ(run.failed_files(), 0u);
}

}  // namespace
