// Exporting the facts file: the vault test, the sidecar digest, forced and
// refused writes.
#include "db/facts_mirror/file.hpp"

#include <gtest/gtest.h>

#include "db/facts_mirror/format.hpp"
#include "../facts/facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
namespace fm = db::facts_mirror;
namespace fs = std::filesystem;

// Exports facts to a folder inside the temporary vault and inspects what lands on disk. Beside
// facts.md the export leaves a hidden sidecar holding the digest of the text it wrote; the next
// export compares the two to tell an untouched file from an edited one. run() takes the force flag
// and the watched folders, so each test varies just those, and file() reads the result back for
// comparison.
class FactsExport : public FactsDb {
 protected:
  // Nothing creates this folder beforehand; the export has to.
  fs::path folder() const { return vault_.dir().path() / "private" / "RodazavurAdurePrivate"; }
  db::DbResult<Json> run(bool force = false, std::vector<std::string> watched = {}) {
    return fm::export_facts(db(), folder(), watched, force);
  }
  std::string file() { return test_support::read_file(folder() / "facts.md"); }
};

TEST_F(FactsExport, FirstExportWritesBothFilesAndCountsBlocks) {
  add("Works at Acme");
  add("Lives in Oslo", "home", "place");
  // Rejected facts are left out, so three additions give a count of 2.
  const std::string gone = add("Rejected", "home", "place");
  ASSERT_TRUE(db::facts::set_status(db(), gone, "rejected", "t").ok());
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->dump(), Json({{"status", "written"}, {"path", (folder() / "facts.md").string()}, {"facts", 2}}).dump());
  EXPECT_EQ(test_support::read_file(folder() / ".facts.md.exported"), fm::digest_of(file()));
  EXPECT_FALSE(fs::exists(folder() / "facts.md.tmp"));
  EXPECT_EQ(fm::read_file(folder()).value(), file());
}

TEST_F(FactsExport, EditedFilesAreNotOverwrittenUnlessForced) {
  ASSERT_TRUE(run().ok());
  const std::string digest = test_support::read_file(folder() / ".facts.md.exported");
  struct Case {
    std::string content;
    std::optional<std::string> sidecar;  // absent: removed
    bool needs_import;
  };
  // The file counts as exported only if its digest equals the sidecar. Trailing blanks in the
  // sidecar are ignored, but upper-case digits do not match. Bytes that are not UTF-8 are compared
  // as if the file were empty: the digest of "" matches them and the digest of the raw bytes does
  // not.
  const std::vector<Case> cases = {
      {"edited", digest, true},
      {"edited", std::nullopt, true},
      {"edited", fm::digest_of("edited") + " \n", false},
      {"edited", [] {
         std::string upper = fm::digest_of("edited");
         // toupper is undefined for negative char values, hence the cast to unsigned char.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(), true},
      {"\xff\xfe", fm::digest_of(""), false},
      {"\xff\xfe", fm::digest_of("\xff\xfe"), true},
  };
  for (const Case& c : cases) {
    test_support::write_file(folder() / "facts.md", c.content);
    if (c.sidecar)
      test_support::write_file(folder() / ".facts.md.exported", *c.sidecar);
    else
      fs::remove(folder() / ".facts.md.exported");
    auto r = run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["status"], c.needs_import ? "needs_import" : "written") << c.content;
    if (c.needs_import) {
      EXPECT_EQ((*r)["message"],
                "facts.md has edits that haven't been imported. Import them, or discard them and export again.");
      EXPECT_EQ(file(), c.content);
      EXPECT_EQ(run(true).value()["status"], "written");
    }
    // Holds for both kinds of case, because a blocked one has just been exported by force.
    EXPECT_NE(file(), c.content);
  }
  // A stale sidecar beside a missing file does not block the export.
  fs::remove(folder() / "facts.md");
  test_support::write_file(folder() / ".facts.md.exported", "stale");
  EXPECT_EQ(run().value()["status"], "written");
}

TEST_F(FactsExport, RefusedFoldersAndFailedWrites) {
  const std::string base = (vault_.dir().path() / "private").string();
  // The parent, the parent with a slash, the same path in other letter case, and the folder itself
  // must all be recognised, and force does not override the refusal.
  for (const std::string& root : {base, base + "/", vault_.dir().str("PRIVATE"), folder().string()}) {
    // The blank and the unrelated entry come first, so the message must name the entry that
    // matched.
    auto r = run(true, {"", vault_.dir().str("elsewhere"), root});
    ASSERT_FALSE(r.ok()) << root;
    EXPECT_EQ(r.error().text(), "The facts file can't be created because its folder is inside your watched vault (" +
                                    root +
                                    "): agents could read it through search. Move that watched folder, or remove it "
                                    "from the vault list.");
    EXPECT_FALSE(fs::exists(folder()));
  }
  EXPECT_TRUE(run(false, {(folder() / "inner").string()}).ok());  // a watched folder inside is fine

  fs::remove(folder() / "facts.md");
  // A folder standing where the file belongs makes the write fail, and reading then reports that
  // there is no facts.md.
  fs::create_directories(folder() / "facts.md");
  auto blocked = run();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().text().starts_with("couldn't write facts.md: ")) << blocked.error().text();
  EXPECT_EQ(fm::read_file(folder()).error().text(), "There is no facts.md yet \u2014 export it first.");
}

TEST_F(FactsExport, AFailedWriteKeepsThePreviousFileWhole) {
  add("Works at Acme");
  ASSERT_TRUE(run().ok());
  const std::string before = file();
  // The temporary name is taken by a folder: the write fails before the
  // rename, and facts.md is the previous text, not a torn one.
  fs::create_directories(folder() / "facts.md.tmp");
  // A second fact makes the new text differ from the old; without it an unchanged file would prove
  // nothing.
  add("Lives in Oslo");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("couldn't write facts.md: ")) << r.error().text();
  EXPECT_EQ(file(), before);
}

}  // namespace
