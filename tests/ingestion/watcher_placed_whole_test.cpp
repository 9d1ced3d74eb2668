// The record of files placed or removed whole: it answers once for the very
// file placed (or path removed), and never for one changed since, however
// it changed.
#include <gtest/gtest.h>
#include <fcntl.h>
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
      {"replaced by another file of the same size and times", [](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         test_support::write_file(other, "PLACED");
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, p);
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

// A burst of records no event asks for (a sync placing into a folder the
// watcher does not watch, or a watcher far behind): what is kept stays
// bounded, the newest are still answered, and each record costs little
// however many wait.
TEST(PlacedWhole, ABurstOfRecordsNoEventAsksForStaysBoundedAndTheNewestAreKept) {
  test_support::TempDir dir;
  constexpr int kBurst = 100'000;
  const auto path_of = [&](int n) { return (dir.path() / ("n-" + std::to_string(n) + ".md")).string(); };
  for (int n = 0; n < kBurst; ++n) ingestion::remember_removed_whole(path_of(n));
  EXPECT_LE(ingestion::remembered_whole_count(), ingestion::kMostRememberedWhole);
  EXPECT_TRUE(ingestion::take_removed_whole(path_of(kBurst - 1)));
  EXPECT_TRUE(ingestion::take_removed_whole(path_of(kBurst - 1000)));
}

}  // namespace
