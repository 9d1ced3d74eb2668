// Setting files aside before they are replaced, and pruning the copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/time_format.hpp"
#include "ingestion/writers/backup.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Bare names in a sorted set let a test compare the whole content of a folder, whatever order the
// iterator yields. Subfolders are listed by name but not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// Each test runs on a fixture object of its own, so it starts with an empty temporary folder. The
// copies are made beside the file, which is why listing dir() shows both.
class Backup : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp.path(); }
  fs::path file() const { return tmp.path() / "a.md"; }
  // The rest is a stamp, or a stamp and a counter: "20200101-000000-2" gives
  // "a.md.before-overwrite-20200101-000000-2".
  std::string copy_name(const std::string& rest) const { return "a.md.before-overwrite-" + rest; }
  test_support::TempDir tmp;
};

TEST_F(Backup, NothingAtThePathMovesNothing) {
  write_file(dir() / "other.md", "x");
  auto r = ingestion::backup_before_overwrite(file());
  ASSERT_TRUE(r.ok());
  // Having nothing to move is a success that holds no path, distinct from an error.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"other.md"});
}

TEST_F(Backup, MovesTheFileAsideUnderItsStampAndCountsUpWithinOneSecond) {
  // Three replacements must fall into one second to share the stamp; retry
  // when the clock ticked over in between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // An abandoned attempt leaves three copies. With three more there would be six, one over the
    // five that are kept, and pruning would disturb the names expected below.
    fs::remove_all(dir());
    fs::create_directories(dir());
    // Read before the first replacement and compared after the last: if both readings agree, the
    // three copies made in between carry this stamp.
    const std::string stamp = common::local_compact_now();
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
      write_file(file(), "v" + std::to_string(i));
      auto r = ingestion::backup_before_overwrite(file());
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(r->has_value());
      made.push_back(**r);
      // The file is moved rather than copied, so the next round writes a new one at a free path.
      EXPECT_FALSE(fs::exists(file()));
    }
    if (common::local_compact_now() != stamp) continue;
    const std::string base = file().string() + ".before-overwrite-" + stamp;
    // The first copy has the bare stamp; the counter starts at 1 with the second, so v0, v1 and v2
    // end in the stamp, "-1" and "-2".
    EXPECT_EQ(made, (std::vector<std::string>{base, base + "-1", base + "-2"}));
    EXPECT_EQ(read_file(base), "v0");
    EXPECT_EQ(read_file(base + "-2"), "v2");
    return;
  }
  FAIL() << "the clock never stayed within one second";
}

TEST_F(Backup, KeepsTheFiveNewestCopiesByTheirStamps) {
  for (const char* stamp : {"20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004",
                            "20200101-000005", "20200101-000006"})
    write_file(dir() / copy_name(stamp), stamp);
  write_file(file(), "current");
  auto r = ingestion::backup_before_overwrite(file());
  ASSERT_TRUE(r.ok() && r->has_value());
  const std::string made = fs::path(**r).filename().string();
  // Six old copies and the new one make seven, so the two with the oldest stamps go. Comparing the
  // whole set also shows that a.md itself is no longer there.
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{copy_name("20200101-000003"), copy_name("20200101-000004"),
                                                    copy_name("20200101-000005"), copy_name("20200101-000006"),
                                                    made}));
}

TEST_F(Backup, PruningNeverRemovesTheNewCopyAfterTheClockWentBack) {
  // Copies stamped in the future, as after the clock was set back: by bytes
  // the new copy would sort first and be the one removed.
  for (const char* stamp : {"20990101-000001", "20990101-000002", "20990101-000003", "20990101-000004",
                            "20990101-000005"})
    write_file(dir() / copy_name(stamp), stamp);
  write_file(file(), "current");
  auto r = ingestion::backup_before_overwrite(file());
  ASSERT_TRUE(r.ok() && r->has_value());
  ASSERT_TRUE(fs::exists(**r));
  EXPECT_EQ(read_file(**r), "current");
  auto left = names_in(dir());
  // Five future copies and the new one make six, so one has to go: the oldest of the future ones,
  // although its stamp is later than that of the new copy.
  EXPECT_EQ(left.size(), 5u);
  EXPECT_FALSE(left.contains(copy_name("20990101-000001")));
}

TEST_F(Backup, PruningOrdersCountersAsNumbersNotBytes) {
  // "-10" sorts before "-2" as bytes, but was made later.
  for (const char* rest : {"20200101-000000-2", "20200101-000000-10", "20200101-000000-11", "20200101-000000-12",
                           "20200101-000000-13"})
    write_file(dir() / copy_name(rest), rest);
  write_file(file(), "current");
  auto r = ingestion::backup_before_overwrite(file());
  ASSERT_TRUE(r.ok() && r->has_value());
  auto left = names_in(dir());
  // Six copies again, one too many. Ordered by bytes the counters would run 10, 11, 12, 13, 2 and
  // "-10" would be removed; as numbers, 2 comes first.
  EXPECT_FALSE(left.contains(copy_name("20200101-000000-2")));
  EXPECT_TRUE(left.contains(copy_name("20200101-000000-10")));
  EXPECT_EQ(left.size(), 5u);
}

TEST_F(Backup, OnlyThisFilesStampedCopiesCountAndFoldersStay) {
  for (int i = 1; i <= 6; ++i) write_file(dir() / copy_name("20200101-00000" + std::to_string(i)), "old");
  fs::create_directories(dir() / copy_name("20190101-000000"));  // oldest, but a folder
  write_file(dir() / "a.md.old", "not a copy");
  // Shares the beginning "a.md" and has a stamp older than the copies of a.md, so a match on too
  // short a prefix would remove it early.
  write_file(dir() / "a.mdx.before-overwrite-20100101-000000", "another file's copy");
  write_file(dir() / copy_name("notes"), "no stamp: not ours");
  write_file(file(), "current");
  ASSERT_TRUE(ingestion::backup_before_overwrite(file()).ok());
  auto left = names_in(dir());
  EXPECT_TRUE(left.contains(copy_name("20190101-000000")));
  EXPECT_TRUE(left.contains("a.md.old"));
  EXPECT_TRUE(left.contains("a.mdx.before-overwrite-20100101-000000"));
  EXPECT_TRUE(left.contains(copy_name("notes")));
  // Seven stamped copies besides the new one: the three oldest are removed
  // but the folder among them cannot be, which leaves five files.
  std::size_t stamped_files = 0;
  // The "2" after the prefix picks names with a stamp and passes over "notes"; the file check
  // leaves out the folder from 2019.
  for (const auto& name : left)
    if (name.starts_with("a.md.before-overwrite-2") && fs::is_regular_file(dir() / name)) ++stamped_files;
  // The folder and the copies ending in 1 and 2 are the three oldest of eight. Those ending in 3
  // to 6 and the new copy remain as files.
  EXPECT_EQ(stamped_files, 5u);
}

TEST_F(Backup, AFolderAtThePathIsMovedAsideToo) {
  fs::create_directories(file());
  write_file(file() / "inner.txt", "x");
  auto r = ingestion::backup_before_overwrite(file());
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE(fs::is_directory(**r));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Backup, AFailedRenameReportsThePathAndLeavesTheFile) {
  // 240 bytes of name leave no room for the suffix within the 255 a name may have.
  const fs::path long_name = dir() / (std::string(240, 'n') + ".md");
  // The name has 243 bytes; ".before-overwrite-" adds 18 and the stamp 15, which makes 276.
  write_file(long_name, "current");
  auto r = ingestion::backup_before_overwrite(long_name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().file(), long_name.string());
  EXPECT_EQ(r.error().message(), "Failed to back up existing file before overwrite: File name too long");
  EXPECT_EQ(read_file(long_name), "current");
  // One entry means that the failed rename left no partial copy beside the original.
  EXPECT_EQ(names_in(dir()).size(), 1u);
}

}  // namespace
