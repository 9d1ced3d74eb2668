// Indexing onto a file system that fills up, a real one: a tmpfs of 32 MB
// mounted in a mount namespace of this process (root only; skipped where it
// is not allowed). The writes that fail for lack of space are said once,
// no file is reported failed or dropped, and once there is space again
// every file is stored without a restart, each "Processed N chunks" line
// said once, after its commit.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "watcher_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watcher_test::eventually;
using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;

// A tmpfs of `size` at a new folder, in a mount namespace of this process
// alone: made before any thread exists, since each thread keeps the
// namespace it was started in. Empty where mounting is not allowed.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size) {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    char folder[] = "/tmp/ra-small-fs-XXXXXX";
    if (!::mkdtemp(folder)) return;
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", folder, "tmpfs", 0, options.c_str()) != 0) {
      ::rmdir(folder);
      return;
    }
    path_ = folder;
  }
  ~SmallFileSystem() {
    if (!path_) return;
    ::umount2(path_->c_str(), MNT_DETACH);
    ::rmdir(path_->c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  explicit operator bool() const { return path_.has_value(); }
  const fs::path& path() const { return *path_; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(path_->c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::optional<fs::path> path_;
};

std::int64_t count(const std::string& db, const std::string& sql) {
  auto conn = db::crypto::open_encrypted(db);
  if (!conn) return -1;
  auto stmt = conn->prepare(sql);
  return stmt && stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
}

TEST(DiskFull, WritesThatFailForLackOfSpaceAreSaidOnceAndEveryFileIsStoredOnceThereIsSpace) {
  SmallFileSystem small("32m");
  if (!small) GTEST_SKIP() << "mounting a small file system is not allowed here";
  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
  StdoutFile err{env.scratch / "stderr.txt", 2};
  const std::string db = (small.path() / "memory.db").string();
  ASSERT_TRUE(db::initialize_schema(db).ok());

  constexpr int kNotes = 400;
  for (int n = 0; n < kNotes; ++n) {
    std::string text = "Quarry ledger " + std::to_string(n) + ".";
    for (int w = 0; w < 300; ++w) text += " stone" + std::to_string((n * 7919 + w * 104729) % 1000003);
    env.file("notes/n-" + std::to_string(n) + ".md", text + "\n");
  }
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
  const std::size_t pauses = err.occurrences("disk full: indexing paused");
  EXPECT_GE(pauses, 1u) << err.text();
  EXPECT_EQ(out.occurrences("indexing resumed"), pauses) << out.text();
  std::size_t failed = 0;
  for (const auto& [name, payload] : events.all())
    failed += name == "ingestion-status" && payload.value("status", "") == "failed";
  EXPECT_EQ(failed, 0u);
  // Said once per file, after its commit: none for the rows that rolled back.
  EXPECT_EQ(out.occurrences("Processed "), static_cast<std::size_t>(kNotes + 1)) << out.text();
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT source_file) FROM embeddings"), kNotes + 1);
  auto conn = db::crypto::open_encrypted(db);
  ASSERT_TRUE(conn.ok());
  auto check = conn->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok() && check->step().value_or(false));
  EXPECT_EQ(check->text(0).value_or(""), "ok");
}

}  // namespace
