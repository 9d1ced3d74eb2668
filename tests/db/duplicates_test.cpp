/*
 * Checks the duplicate report from two sides. The Duplicates tests write real files, index them
 * and ask for the report through the database, so hashes stored by one call are there for the next
 * and the order of calls inside a test matters. The DuplicatesCore tests hand a file list straight
 * to the report builder or call the small helpers, without the index fixture. Identical files are
 * matched by content, diverged ones by their last folder and file name with case folded.
 */
#include "db/duplicates.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using index_fixture::IndexTest;
using test_support::write_file;

// Roots and files draw their times from the one counter stamp_, which grows by one per call. The
// first test reads its newest-first expectations off its own order of calls, so moving a line
// there can change the expected lists.
class Duplicates : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    data = vault.dir().str("data");
    fs::create_directories(data);
  }
  // A file on disk, indexed with `chunks` chunks; later calls are indexed later.
  std::string indexed(const std::string& rel, const std::string& content, int chunks = 1) {
    const std::string path = data + "/" + rel;
    // The relative path may name nested folders, as in v/2023/notes.md, and these must exist
    // before the file can be written.
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content);
    add_chunks(path, chunks, "2025-01-01 00:00:" + two_digits(stamp_++));
    return path;
  }
  // Pads single digits so that times compare correctly as text: "09" sorts before "10", while a
  // bare "9" would sort after it.
  static std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
  void add_root(const std::string& path) {
    auto conn = db_test::open(db());
    // The path itself serves as root_id, and it is this value that the report shows as a file's
    // root. A failed ASSERT leaves this helper but not the calling test, which would go on without
    // the root.
    ASSERT_TRUE(conn.execute("INSERT INTO watch_roots (root_id, label, added_at) VALUES (?, 'x', ?)", path,
                             "2020-01-01 00:00:" + two_digits(stamp_++))
                    .ok());
  }
  // Without an argument the budget is the default of 1024 MiB, far more than these tests write. A
  // failed report is recorded and becomes a null Json.
  common::Json report(std::uint64_t budget = db::duplicates::hash_budget_bytes(std::nullopt)) {
    auto r = db::duplicates::duplicate_report(db(), budget);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : common::Json();
  }
  std::string data;
  int stamp_ = 0;
};

// One tree holds the cases side by side: three equal files under two roots, a same-size stranger,
// name twins in folders that differ in case, empty files and three paths that no longer lead to a
// file. The counts below cover the whole tree, so adding a file changes several of them.
TEST_F(Duplicates, IdenticalDivergedUniqueAndMissingFiles) {
  add_root(data + "/v");
  add_root(data + "/w");
  const std::string a = indexed("v/a.txt", "0123456789", 4);
  const std::string b = indexed("v/b.txt", "0123456789", 4);
  const std::string c = indexed("w/a.txt", "0123456789", 5);
  indexed("v/same-size.txt", "abcdefghij");  // shares the size, not the content
  indexed("v/unique.txt", "only one of this length");
  indexed("v/2023/notes.md", "first version");
  indexed("w/2023/Notes.md", "second version, longer");
  indexed("v/x/plan.md", "p");
  indexed("v/y/plan.md", "q");  // different parent folders: no shared key
  indexed("v/docs/plan.md", "");
  indexed("w/Docs/Plan.md", "not empty");
  indexed("v/e1.md", "");
  indexed("w/e1.md", "");  // two empty files: never identical
  const std::string gone = indexed("v/gone.md", "x");
  // Removed after indexing, so the index still lists a path that the disk no longer has.
  fs::remove(gone);
  const std::string folder = indexed("v/folder.md", "x");
  fs::remove(folder);
  // The path exists again but as a folder, which the report counts as missing because it is not a
  // file.
  fs::create_directories(folder);
  const std::string broken = data + "/v/broken.md";
  // The link itself exists while its target does not, and that also counts as missing. Its time,
  // second 59, makes it the newest entry.
  fs::create_symlink(data + "/nowhere", broken);
  add_chunks(broken, 1, "2025-01-01 00:00:59");

  const common::Json r = report();
  const common::Json& summary = r["summary"];
  EXPECT_EQ(summary["indexed_files"], 16);
  EXPECT_EQ(summary["present_on_disk"], 13);
  EXPECT_EQ(summary["missing_on_disk"], 3);
  EXPECT_EQ(summary["identical_groups"], 1);
  EXPECT_EQ(summary["redundant_copies"], 2);
  // Three copies of 10 bytes need one to stay, so two are redundant: 2 * 10 = 20.
  EXPECT_EQ(summary["redundant_bytes"], 20);
  // The copy with the most chunks is the one left out of this sum: 4 + 4 + 5 = 13, less the 5 of
  // w/a.txt, gives 8. Leaving out the first copy instead would give 9.
  EXPECT_EQ(summary["chunks_in_redundant_copies"], 8);
  // The key joins the distinct roots of a group, so v appears once although two of the three
  // copies lie under it.
  EXPECT_EQ(summary["identical_groups_by_roots"].dump(), R"({")" + data + "/v + " + data + R"(/w":1})");
  EXPECT_EQ(summary["not_verified_over_budget"], 0);
  EXPECT_EQ(summary["unreadable"], 0);
  EXPECT_EQ(summary["diverged_groups_not_verified"], 0);
  EXPECT_EQ(summary["complete"], true);

  ASSERT_EQ(r["identical_groups"].size(), 1u);
  // Comparing the dumped text pins the order of the keys and of the files as well as the values.
  EXPECT_EQ(r["identical_groups"][0].dump(),
            common::Json({{"size_bytes", 10},
                          {"copies", 3},
                          {"redundant_bytes", 20},
                          {"files",
                           {{{"path", a}, {"chunks", 4}, {"root", data + "/v"}},
                            {{"path", b}, {"chunks", 4}, {"root", data + "/v"}},
                            {{"path", c}, {"chunks", 5}, {"root", data + "/w"}}}}})
                .dump());
  std::vector<std::string> names;
  for (const auto& g : r["diverged_groups"]) names.push_back(g["name"]);
  // The names come out in lower case, which is how notes.md meets Notes.md and docs meets Docs.
  EXPECT_EQ(names, (std::vector<std::string>{"2023/notes.md", "docs/plan.md"}));
  EXPECT_EQ(summary["diverged_groups"], 2);
  const auto& plan = r["diverged_groups"][1]["files"];
  // Listing order is newest first: Docs/Plan.md was indexed after docs/plan.md.
  EXPECT_EQ(plan[0]["path"], data + "/w/Docs/Plan.md");
  // Variants are numbered in listing order, so the newest content gets 1 and the older, empty
  // docs/plan.md gets 2.
  EXPECT_EQ(plan[0]["variant"], 1);
  EXPECT_EQ(plan[1]["variant"], 2);
  EXPECT_EQ(plan[1]["size_bytes"], 0);
  std::vector<std::string> keys;
  for (const auto& item : plan[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "variant", "size_bytes", "chunks", "modified", "root"}));
  EXPECT_FALSE(plan[0]["modified"].get<std::string>().empty());

  // Newest first again: the link at second 59, then folder.md, then gone.md, which was indexed
  // just before it.
  EXPECT_EQ(r["missing_on_disk_sample"], common::Json({broken, folder, gone}));
  EXPECT_EQ(r["watch_roots"], common::Json({data + "/v", data + "/w"}));
  EXPECT_EQ(r["identical_groups_truncated"], false);
  EXPECT_EQ(r["notes"].size(), 3u);
  // Only files sharing a size were read: the four of 10 bytes and the two plan.md of 1 byte.
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_content_hashes"), "6");
}

// Every file here shares its size with another, so all six need reading: two of 5 bytes and four
// of 10, 50 bytes in total. The calls build on each other through the stored hashes and cannot be
// reordered.
TEST_F(Duplicates, BudgetCacheAndResume) {
  indexed("a/small1.txt", "12345");
  indexed("b/small2.txt", "12345");
  indexed("a/big1.txt", "1234567890");
  indexed("b/big2.txt", "1234567890");
  indexed("a/docs/report.md", "abcdefghij");
  indexed("b/docs/report.md", "ABCDEFGHIJ");

  const common::Json none = report(0);
  // A zero budget reads nothing and says so: all six files are open, and the report.md pair is
  // counted as not verified rather than as diverged.
  EXPECT_EQ(none["summary"]["not_verified_over_budget"], 6);
  EXPECT_EQ(none["summary"]["complete"], false);
  EXPECT_EQ(none["summary"]["identical_groups"], 0);
  EXPECT_EQ(none["summary"]["diverged_groups_not_verified"], 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_content_hashes"), "0");

  // 10 bytes: the two 5-byte files, smallest first, and then the budget is spent.
  const common::Json part = report(10);
  EXPECT_EQ(part["summary"]["identical_groups"], 1);
  EXPECT_EQ(part["summary"]["not_verified_over_budget"], 4);
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_content_hashes"), "2");

  // 30 bytes pay for three of the four 10-byte files and leave one. Had the two cached 5-byte
  // files been charged again, only 20 bytes would remain and two files would be left over.
  const common::Json more = report(30);
  EXPECT_EQ(more["summary"]["not_verified_over_budget"], 1);  // cached files cost nothing
  const common::Json rest = report(10);
  EXPECT_EQ(rest["summary"]["complete"], true);
  EXPECT_EQ(rest["summary"]["identical_groups"], 2);
  EXPECT_EQ(rest["summary"]["diverged_groups"], 1);

  // Everything cached now: a zero budget still completes.
  EXPECT_EQ(report(0)["summary"]["complete"], true);
}

TEST_F(Duplicates, CachedHashStandsWhileTimeAndSizeAreUnchanged) {
  const std::string a = indexed("a.txt", "same");
  indexed("b.txt", "same");
  ASSERT_EQ(report()["summary"]["identical_groups"], 1);
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  // The new content is also 4 bytes long, so once the time is put back neither size nor time
  // betrays the change.
  write_file(a, "diff");
  // utimensat expects the access time first and the modification time second.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  // With a budget of 0 no file can be read, so the group found here rests on stored hashes alone.
  EXPECT_EQ(report(0)["summary"]["identical_groups"], 1);  // the cache is trusted
  write_file(a, "diff");  // a new modification time
  const common::Json r = report();
  EXPECT_EQ(r["summary"]["identical_groups"], 0);
}

// The summary counts all 60 groups, 58 numbered ones plus y and z, while the list stops at 50. The
// tie at 200 bytes is settled by path, which puts h/y1 before h/z1.
TEST_F(Duplicates, GroupsSortByRedundantBytesThenFirstPathAndAreCappedAtFifty) {
  // Three copies of 100 bytes and two of 200 bytes both waste 200 bytes.
  for (const char* name : {"z1", "z2", "z3"}) indexed(std::string("h/") + name, std::string(100, 'z'));
  for (const char* name : {"y1", "y2"}) indexed(std::string("h/") + name, std::string(200, 'y'));
  for (int g = 0; g < 58; ++g)
    for (int copy = 0; copy < 2; ++copy)
      indexed("g" + std::to_string(g) + "/c" + std::to_string(copy), "group " + std::to_string(g) + std::string(g, '.'));
  const common::Json r = report();
  EXPECT_EQ(r["summary"]["identical_groups"], 60);
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(r["summary"]["identical_groups_by_roots"].dump(), R"j({"(outside any root)":60})j");
  EXPECT_EQ(r["identical_groups_truncated"], true);
  ASSERT_EQ(r["identical_groups"].size(), 50u);
  EXPECT_EQ(r["identical_groups"][0]["files"][0]["path"], data + "/h/y1");
  EXPECT_EQ(r["identical_groups"][1]["files"][0]["path"], data + "/h/z1");
  EXPECT_EQ(r["identical_groups"][2]["size_bytes"], 65);  // "group 57" and 57 dots
  EXPECT_TRUE(r["identical_groups"][0]["files"][0]["root"].is_null());
}

// Matching ignores case, a trailing slash and the kind of slash, but stops at folder borders:
// /data/vault does not hold /data/vaults/a.txt. The answer is spelled as in the list, and of two
// roots of equal length the later one wins.
TEST(DuplicatesCore, RootOfTakesTheLongestHoldingRootAsListed) {
  const std::vector<std::string> roots{"/data", "/data/vault", "/Data/Vault/", "/other"};
  struct Case {
    const char* path;
    std::optional<std::string> root;
  } cases[] = {
      {"/data/vault/a.txt", "/Data/Vault/"},  // as long as /data/vault/ would be, and later
      {"/data/vaults/a.txt", "/data"},
      {"/data\\vault\\a.txt", "/Data/Vault/"},
      {"/DATA/x", "/data"},
      {"/elsewhere/x", std::nullopt},
      {"/data", "/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::duplicates::root_of(roots, c.path), c.root) << c.path;
  // Here the longer root is last; in the table above, the shorter /other comes after the winner,
  // so length decides before position.
  EXPECT_EQ(db::duplicates::root_of({"/data", "/data/vault"}, "/data/vault/a.txt"), "/data/vault");
}

TEST(DuplicatesCore, UnreadableAndUnhashedMembersAreCountedNotGuessed) {
  test_support::TempDir dir;
  const std::string readable = dir.str("docs/report.md");
  std::filesystem::create_directories(dir.str("docs"));
  std::filesystem::create_directories(dir.str("other/docs"));
  test_support::write_file(readable, "abc");
  // The last number is the size the report works with. Three entries claim 3 bytes and so must be
  // read, of which one can be. The two lonely.txt files were never created, yet they are not among
  // the 2 unreadable ones: their sizes, 7 and 8, occur once and nothing opens them.
  const std::vector<db::duplicates::FileEntry> files{
      {readable, "t", 1, 3},
      {dir.str("other/docs"), "t", 1, 3},        // a folder now: cannot be read
      {dir.str("gone/docs/report.md"), "t", 2, 3},  // vanished since it was listed
      {dir.str("docs/lonely.txt"), "t", 1, 7},
      {dir.str("x/lonely.txt"), "t", 1, 8},
  };
  db::duplicates::ReportContext ctx{nullptr, 0, 1 << 20};
  const common::Json r = db::duplicates::build_report(files, {}, {}, ctx);
  EXPECT_EQ(r["summary"]["unreadable"], 2);
  EXPECT_EQ(r["summary"]["complete"], false);
  EXPECT_EQ(r["summary"]["diverged_groups_not_verified"], 1);  // docs/report.md
  EXPECT_EQ(r["summary"]["diverged_groups"], 0);
  // Just the 3 bytes of the readable file count; failed reads add nothing.
  EXPECT_EQ(ctx.bytes_hashed, 3u);
  // Unique sizes are known without reading: different names, no group at all;
  // the same name in two folders called x and docs does not meet either.
  EXPECT_EQ(r["diverged_groups"], common::Json::array());
}

// The three files have equal sizes and meet under docs/report.md, DOCS included. The contents one,
// two, one give variants 1, 2, 1, so the same pair also shows up as an identical group.
TEST(DuplicatesCore, IdenticalMembersOfADivergedGroupShareTheirVariant) {
  test_support::TempDir dir;
  std::vector<db::duplicates::FileEntry> files;
  for (const auto& [folder, content] : std::vector<std::pair<std::string, std::string>>{
           {"a/docs", "one"}, {"b/docs", "two"}, {"c/DOCS", "one"}}) {
    std::filesystem::create_directories(dir.str(folder));
    test_support::write_file(dir.str(folder + "/report.md"), content);
    files.push_back({dir.str(folder + "/report.md"), "", 1, 3});
  }
  db::duplicates::ReportContext ctx{nullptr, 0, 1 << 20};
  const common::Json r = db::duplicates::build_report(files, {}, {}, ctx);
  ASSERT_EQ(r["diverged_groups"].size(), 1u);
  const auto& members = r["diverged_groups"][0]["files"];
  EXPECT_EQ(r["diverged_groups"][0]["name"], "docs/report.md");
  EXPECT_EQ(members[0]["variant"], 1);
  EXPECT_EQ(members[1]["variant"], 2);
  EXPECT_EQ(members[2]["variant"], 1);
  EXPECT_EQ(r["summary"]["identical_groups"], 1);
}

// An explicit 0 stays 0 and does not fall back to the default, and very large requests are capped
// at 16384 MiB.
TEST(DuplicatesCore, HashBudgetFromMebibytes) {
  EXPECT_EQ(db::duplicates::hash_budget_bytes(std::nullopt), 1024ull << 20);
  EXPECT_EQ(db::duplicates::hash_budget_bytes(0), 0u);
  EXPECT_EQ(db::duplicates::hash_budget_bytes(5), 5ull << 20);
  EXPECT_EQ(db::duplicates::hash_budget_bytes(1u << 30), 16384ull << 20);
}

}  // namespace
