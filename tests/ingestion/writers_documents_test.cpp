// The agents' document writers on a real temporary vault: results, the
// existence rules, set-aside copies, and the real-location checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "ingestion/writers/document_writer.hpp"
#include "ingestion/writers/vault_write.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Runs the create, update, append and write-if-changed functions against real files in a temporary
// vault, checking both the answer and what is left on disk. The fixture makes the vault folder
// before each test, while its sibling folder outside exists only where a test creates it. Failures
// are judged by their error and then by reading the files or counting folder entries again, so a
// half-done write or a stray copy shows up. Answers are JSON objects whose key order counts, so
// the keys are gathered in iteration order and compared as a list.
std::vector<std::string> keys_of(const common::Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own tmp and starts
// with an empty vault.
class DocumentWriter : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(vault()); }
  fs::path vault() const { return tmp.path() / "vault"; }
  // Only names the path. A test that links to this place creates the folder first, so that the
  // link has a real target.
  fs::path outside() const { return tmp.path() / "outside"; }
  // Rebuilds the full text of display(). The part after the file name is what message() returns,
  // which some tests compare on its own.
  std::string expected_error(const std::string& name, const std::string& message) const {
    return "Document extraction failed for " + name + ": " + message;
  }
  test_support::TempDir tmp;
};

TEST_F(DocumentWriter, CreateMakesMissingFoldersAndAnswersFiveKeys) {
  // The CRLF and the missing final newline must reach the disk unchanged, since the writer stores
  // the bytes as given.
  auto r = ingestion::create_document(vault(), "notes/2024/plan.md", "# Plan\r\nno newline added", false);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const fs::path written = vault() / "notes/2024/plan.md";
  EXPECT_EQ(read_file(written), "# Plan\r\nno newline added");
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"status", "path", "filename", "size_bytes", "note"}));
  EXPECT_EQ((*r)["status"], "success");
  EXPECT_EQ((*r)["path"], written.string());
  EXPECT_EQ((*r)["filename"], "notes/2024/plan.md");
  // The size counts bytes: 6 for the heading, 2 for the CRLF and 16 for the second line make 24.
  EXPECT_EQ((*r)["size_bytes"], 24);
  EXPECT_EQ((*r)["note"], "File will be indexed automatically by vault watcher");

  // A backslash is a legal character in a POSIX file name, so without the split this would create
  // one file called notes\plan.md in the vault root.
  ASSERT_TRUE(ingestion::create_document(vault(), "notes\\plan.md", "x", false).ok());
  EXPECT_TRUE(fs::is_regular_file(vault() / "notes/plan.md"));
}

TEST_F(DocumentWriter, CreateRefusesAnExistingFileUnlessToldToOverwrite) {
  write_file(vault() / "a.md", "old");
  auto refused = ingestion::create_document(vault(), "a.md", "new", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            expected_error("a.md", "File already exists: a.md. Pass overwrite: true to replace it, or use update_document."));
  EXPECT_EQ(read_file(vault() / "a.md"), "old");

  auto r = ingestion::create_document(vault(), "a.md", "new", true);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // backup_path is added only when an older version was set aside; a plain create answers with
  // five keys.
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"status", "path", "filename", "size_bytes", "note", "backup_path"}));
  EXPECT_EQ((*r)["note"],
            "File will be indexed automatically by vault watcher. The previous version was kept at backup_path.");
  const std::string backup = (*r)["backup_path"];
  // Only the start of the copy's name is fixed here. Callers should take the full path from the
  // answer and not build it themselves.
  EXPECT_TRUE(backup.starts_with((vault() / "a.md.before-overwrite-").string())) << backup;
  EXPECT_EQ(read_file(backup), "old");
  EXPECT_EQ(read_file(vault() / "a.md"), "new");
}

TEST_F(DocumentWriter, UpdateReplacesAnExistingFileAndKeepsTheOldOne) {
  auto missing = ingestion::update_document(vault(), "gone.md", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            expected_error("gone.md", "File not found: gone.md. Use create_document to create new files."));
  // A failed update must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(vault() / "gone.md"));

  write_file(vault() / "a.md", "old");
  auto r = ingestion::update_document(vault(), "a.md", "brand new");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(vault() / "a.md"), "brand new");
  EXPECT_EQ((*r)["size_bytes"], 9);
  EXPECT_EQ((*r)["note"],
            "File will be re-indexed automatically by vault watcher. The previous version was kept at backup_path.");
  EXPECT_EQ(read_file((*r)["backup_path"].get<std::string>()), "old");
}

TEST_F(DocumentWriter, AppendJoinsWithTheSeparatorAndCountsBytes) {
  struct Case {
    // Three states matter: no value selects the default of a blank line, an empty string joins the
    // texts directly, and any other text is used as it stands.
    std::optional<std::string> separator;
    std::string expected;
  };
  for (const auto& c : {Case{std::nullopt, "a\n\nb"}, Case{std::string(), "ab"}, Case{std::string(" | "), "a | b"}}) {
    // Resets the file for each case, because the previous round left it with the joined text.
    write_file(vault() / "log.md", "a");
    auto r = ingestion::append_document(vault(), "log.md", "b", c.separator);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(read_file(vault() / "log.md"), c.expected);
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"status", "path", "filename", "size_bytes", "appended_bytes",
                                                     "note", "backup_path"}));
    EXPECT_EQ((*r)["size_bytes"], c.expected.size());
    // Counts the caller's content alone. With the separator " | " the file grows from 1 to 5
    // bytes, yet appended_bytes stays 1.
    EXPECT_EQ((*r)["appended_bytes"], 1);
    EXPECT_EQ((*r)["note"], "File will be re-indexed automatically by vault watcher");
    EXPECT_EQ(read_file((*r)["backup_path"].get<std::string>()), "a");
  }
}

TEST_F(DocumentWriter, AppendToTextThatIsNotUtf8ChangesNothing) {
  // The bytes FF and FE cannot occur in UTF-8, so reading the old text fails before anything is
  // joined.
  write_file(vault() / "bin.md", "ok \xff\xfe");
  auto r = ingestion::append_document(vault(), "bin.md", "more");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Failed to read existing file: ")) << r.error().message();
  EXPECT_EQ(read_file(vault() / "bin.md"), "ok \xff\xfe");
  // One entry means that no set-aside copy was left behind by the failed append.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault()), fs::directory_iterator()), 1);
}

TEST_F(DocumentWriter, ValidationFailuresTouchNothing) {
  // Overwrite is true, so none of these refusals can come from the existence rule; the name or its
  // extension is the reason.
  for (const char* name : {"../escape.md", "/abs.md", "C:plan.md", "report.pdf", "a/../b.md"}) {
    auto r = ingestion::create_document(vault(), name, "x", true);
    EXPECT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().file(), name);
  }
  // An empty vault also shows that no parent folder, such as "a" for the last name, was made
  // before the check.
  EXPECT_TRUE(fs::is_empty(vault()));
}

// A folder inside the vault that is a link to a folder outside it: every
// writer must refuse to write through it.
TEST_F(DocumentWriter, WriteThroughSymlinkedFolderIsRefused) {
  fs::create_directories(outside());
  // Gives update, append and overwrite a file that is really there through the link, so they are
  // refused for its location and not for being missing.
  write_file(outside() / "existing.md", "outside content");
  fs::create_directory_symlink(outside(), vault() / "linked");
  const std::string refusal = "file is outside the vault folders; refused";

  auto created = ingestion::create_document(vault(), "linked/new.md", "x", false);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().display(), expected_error("linked/new.md", refusal));
  auto overwritten = ingestion::create_document(vault(), "linked/existing.md", "x", true);
  ASSERT_FALSE(overwritten.ok());
  EXPECT_EQ(overwritten.error().message(), refusal);
  auto updated = ingestion::update_document(vault(), "linked/existing.md", "x");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message(), refusal);
  auto appended = ingestion::append_document(vault(), "linked/existing.md", "x");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message(), refusal);
  // The folder "deeper" does not exist yet. The location has to be judged from the part of the
  // path that does, before missing folders are created.
  auto nested = ingestion::create_document(vault(), "linked/deeper/new.md", "x", false);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(), refusal);

  EXPECT_EQ(read_file(outside() / "existing.md"), "outside content");
  // The single entry is existing.md: no new.md, no "deeper" folder and no set-aside copy appeared
  // beyond the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
}

TEST_F(DocumentWriter, FileLinkPointingOutsideIsRefused) {
  fs::create_directories(outside());
  write_file(outside() / "secret.md", "secret");
  // Here the last path component is the link, so checking the parent folder alone would let this
  // write through.
  fs::create_symlink(outside() / "secret.md", vault() / "note.md");
  auto appended = ingestion::append_document(vault(), "note.md", "x");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message(), "file is outside the vault folders; refused");
  auto updated = ingestion::update_document(vault(), "note.md", "x");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(read_file(outside() / "secret.md"), "secret");
}

// A dangling link at the target names a place outside the vault: creating
// the file must not follow it.
TEST_F(DocumentWriter, CreateDoesNotFollowADanglingLinkAtTheTarget) {
  // The folder must exist, or following the link would fail by itself and the test would prove
  // nothing.
  fs::create_directories(outside());
  fs::create_symlink(outside() / "planted.md", vault() / "new.md");
  auto r = ingestion::create_document(vault(), "new.md", "x", false);
  ASSERT_FALSE(r.ok());
  // The prefix belongs to the write step, which is a different answer from the "outside the vault"
  // refusal of links that resolve.
  EXPECT_TRUE(r.error().message().starts_with("Failed to write file: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(outside() / "planted.md"));
}

// A write that fails after the old version was set aside puts it back.
TEST_F(DocumentWriter, FailedWritePutsTheOriginalBack) {
  write_file(vault() / "a.md", "original");
  write_file(vault() / "log.md", "original");
  // Files may grow to 16 bytes at most: the writes below fail with EFBIG.
  ::signal(SIGXFSZ, SIG_IGN);
  // An ignored SIGXFSZ turns an oversized write into an ordinary error; by default the signal
  // would end the test process. The old limit is saved so it can be put back.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Starts from a copy so that only the soft limit drops. The hard limit stays, which lets the
  // process raise the soft one again.
  rlimit small = old;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // 100 bytes exceed the limit of 16, while the 8 bytes of "original" stay below it.
  const std::string big(100, 'x');
  // The limit holds for the whole process, so the three writes run together and are judged after
  // it is restored. A failing ASSERT returns from the test and would otherwise leave the limit in
  // force.
  auto updated = ingestion::update_document(vault(), "a.md", big);
  auto appended = ingestion::append_document(vault(), "log.md", big);
  auto created = ingestion::create_document(vault(), "a.md", big, true);
  ::setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_FALSE(updated.ok());
  EXPECT_TRUE(updated.error().message().starts_with("Failed to update file: ")) << updated.error().message();
  ASSERT_FALSE(appended.ok());
  EXPECT_TRUE(appended.error().message().starts_with("Failed to append to file: "));
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(created.error().message().starts_with("Failed to write file: "));
  EXPECT_EQ(read_file(vault() / "a.md"), "original");
  EXPECT_EQ(read_file(vault() / "log.md"), "original");
  // Two entries mean that the set-aside copies went back to their own names and that no partial
  // file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault()), fs::directory_iterator()), 2);
}

TEST_F(DocumentWriter, WriteIfChangedWritesOnlyDifferentBytes) {
  const fs::path target = vault() / "mirror.md";
  // A missing target counts as changed, so the first call writes. The value in the result says
  // whether a write took place, which is separate from success.
  auto first = ingestion::write_file_if_changed(target, "same");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto second = ingestion::write_file_if_changed(target, "same");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  auto third = ingestion::write_file_if_changed(target, "other");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
  EXPECT_EQ(read_file(target), "other");
}

}  // namespace
