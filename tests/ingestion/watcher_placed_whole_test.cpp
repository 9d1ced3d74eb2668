// The record of files placed or removed whole: it answers once for the very
// file placed (or path removed), and never for one changed since, however
// it changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "ingestion/watcher/placed_whole.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PlacedWhole, AnswersOnceForTheFileAsPlacedAndNeverForOneChangedSince) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after;
    bool whole;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"written again", [](const fs::path& p) { test_support::write_file(p, "a longer text written later"); }, false},
      {"edit time set", [](const fs::path& p) {
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
       }, false},
      {"replaced by another file", [](const fs::path& p) {
         test_support::write_file(p.string() + ".new", "placed");
         fs::rename(p.string() + ".new", p);
       }, false},
      {"removed", [](const fs::path& p) { fs::remove(p); }, false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / (std::string(c.name) + ".md");
    test_support::write_file(file, "placed");
    ASSERT_TRUE(ingestion::remember_placed_whole(file.string())) << c.name;
    c.after(file);
    EXPECT_EQ(ingestion::take_placed_whole(file.string()), c.whole) << c.name;
    EXPECT_FALSE(ingestion::take_placed_whole(file.string())) << c.name << ": answered twice";
  }
  // Nothing to remember where no regular file is.
  EXPECT_FALSE(ingestion::remember_placed_whole((dir.path() / "absent.md").string()));
  EXPECT_FALSE(ingestion::remember_placed_whole(dir.path().string()));
}

TEST(PlacedWhole, ARemovedFileAnswersOnceWhileNothingIsThereAgain) {
  test_support::TempDir dir;
  const fs::path gone = dir.path() / "gone.md";
  ingestion::remember_removed_whole(gone.string());
  EXPECT_TRUE(ingestion::take_removed_whole((dir.path() / "." / "gone.md").string())) << "the same path written otherwise";
  EXPECT_FALSE(ingestion::take_removed_whole(gone.string())) << "answered twice";

  const fs::path back = dir.path() / "back.md";
  ingestion::remember_removed_whole(back.string());
  test_support::write_file(back, "written again at once");
  EXPECT_FALSE(ingestion::take_removed_whole(back.string()));
  EXPECT_FALSE(ingestion::take_removed_whole((dir.path() / "never.md").string()));
}

}  // namespace
