#include "ingestion/vault_walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> walked(const fs::path& root) {
  std::vector<std::string> files;
  ingestion::walk_vault_files(root.string(), [&](const fs::path& file) {
    files.push_back(file.string());
    return true;
  });
  return files;
}

// A batch of files stores their paths in several indexes; in path order a
// batch's keys follow the last batch's, so a commit appends to those
// indexes instead of rewriting pages all over them. Names made in reverse
// and with the characters that sort around "/" ("-" and "." below it, "0"
// above): "a.md" comes before the folder "a"'s files, "a0.md" after them.
TEST(VaultWalk, FilesComeInTheByteOrderOfTheirPathsWhateverTheOrderTheyWereMade) {
  test_support::TempDir dir;
  const std::vector<std::string> names = {"z.md", "b/c/d.md", "b/c.md", "b.md", "a0.md", "a/y.md", "a/x.md",
                                          "a.md", "a-b.md", "A.md", "9.md", "10.md", "a/0/deep.md", "a.b/q.md"};
  for (const std::string& name : names) test_support::write_file(dir.path() / name, "note " + name);
  const std::vector<std::string> files = walked(dir.path());
  ASSERT_EQ(files.size(), names.size());
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(files, sorted);
  const std::string root = dir.path().string() + "/";
  EXPECT_EQ(files.front(), root + "10.md");
  EXPECT_EQ(files.back(), root + "z.md");
}

// The order changes nothing of what the walk leaves out or reports: an
// ignored folder and a link are passed over, an unreadable folder is told,
// and a visit that says stop ends the walk at once.
TEST(VaultWalk, SortedWalkStillPassesOverReportsAndStops) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "b.md", "b");
  test_support::write_file(dir.path() / "a.md", "a");
  test_support::write_file(dir.path() / ".git" / "config.md", "ignored");
  test_support::write_file(dir.path() / "locked" / "hidden.md", "unreadable");
  fs::create_symlink(dir.path() / "a.md", dir.path() / "link.md");
  // Links to a folder and to nothing are passed over like any link, never
  // followed; a pipe is neither a file nor passed over.
  test_support::write_file(dir.path() / "real" / "inside.md", "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "folder-link");
  fs::create_symlink(dir.path() / "gone.md", dir.path() / "dangling.md");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
  chmod((dir.path() / "locked").c_str(), 0);
  const bool privileged = geteuid() == 0;

  std::vector<std::string> files, unreadable;
  std::vector<std::pair<std::string, ingestion::PassedOver>> passed;
  ingestion::walk_vault_files(
      dir.str(),
      [&](const fs::path& file) {
        files.push_back(file.filename().string());
        return true;
      },
      [&](const fs::path& folder, std::error_code) { unreadable.push_back(folder.filename().string()); },
      [&](const fs::path& entry, ingestion::PassedOver why) { passed.emplace_back(entry.filename().string(), why); });
  chmod((dir.path() / "locked").c_str(), 0700);

  if (privileged) {
    EXPECT_EQ(files, (std::vector<std::string>{"a.md", "b.md", "hidden.md", "inside.md"}));
  } else {
    EXPECT_EQ(files, (std::vector<std::string>{"a.md", "b.md", "inside.md"}));
    EXPECT_EQ(unreadable, (std::vector<std::string>{"locked"}));
  }
  EXPECT_EQ(passed, (std::vector<std::pair<std::string, ingestion::PassedOver>>{
                        {".git", ingestion::PassedOver::IgnoredFolder},
                        {"dangling.md", ingestion::PassedOver::Symlink},
                        {"folder-link", ingestion::PassedOver::Symlink},
                        {"link.md", ingestion::PassedOver::Symlink}}));

  std::vector<std::string> until_stop;
  EXPECT_FALSE(ingestion::walk_vault_files(dir.str(), [&](const fs::path& file) {
    until_stop.push_back(file.filename().string());
    return false;
  }));
  EXPECT_EQ(until_stop, (std::vector<std::string>{"a.md"}));
}

}  // namespace
