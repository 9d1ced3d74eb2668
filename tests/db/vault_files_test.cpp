/*
 * Checks how paths are sorted into ignored files, the installation's own files, supported
 * documents and source code, and how a file's time and size are read. The ignore and kind rules
 * run on tables of paths that the tests don't create, while the installation and metadata tests
 * build real files and links in a temporary folder. path_is_ignored also depends on the recorded
 * runtime paths, so its result for the database changes within one test.
 */
#include "db/vault_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/runtime_paths.hpp"
#include "common/time_format.hpp"
#include "test_support.hpp"

namespace {

// Names are compared without regard to case, and folder rules look at the components before the
// last one. So /v/build/.. is ignored because build stands before the final component, while
// /home/u/notes/build is not.
TEST(VaultFiles, IgnoreRules) {
  struct Case {
    std::string path;
    bool ignored;
  } cases[] = {
      {"/home/u/project/node_modules/pkg/readme.md", true},
      {"/home/u/Build/notes.md", true},
      {"/srv/build/vault/notes.md", true},  // every ancestor counts, not only those in the vault
      {"/home/u/.GIT/config.md", true},
      {"/home/u/notes/build", false},  // the own name never counts as a folder
      {"/home/u/notes/target", false},
      {"/v/Pipfile.lock", true},
      {"/v/GEMFILE.LOCK", true},
      {"/v/Memory.DB-wal", true},
      {"/v/memory.db.bak", false},
      {"/v/MEMORY.DB.BEFORE-RESTORE-OLD", true},
      {"/v/memory.db.before-restore", false},
      {"/v/report.docx.before-overwrite-1", true},
      {"/v/.~lock.report.odt#", true},
      {"/v/.~lock.report.odt", false},
      {"/v/.~lock#", false},  // too short for the lock pattern
      {"/v/~$report.docx", true},
      {"/v/~report.docx", false},
      {"/v/a.vellumark-sync-tmp.md", true},
      {"/v/notes/db.key", true},
      {"/v/Über Notizen/café.md", false},
      {"/v/build/..", true},
      {"/v/notes/..", false},
      {"/v/notes/\xff\xfe.md", false},  // own name not valid UTF-8: only folders count
      {"/v/node_modules/\xff\xfe.md", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::path_is_ignored(c.path), c.ignored) << c.path;
  EXPECT_TRUE(db::is_ignored_folder_name("Device-Sync-Blobs"));
  EXPECT_FALSE(db::is_ignored_folder_name("builds"));
}

// A database kept in the vault under a name of the user's choosing, with its
// companions, keys and blob store, is never taken for one of the user's files.
TEST(VaultFiles, InstallationFilesUnderAnyNameAreIgnoredThroughLinks) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "vault" / "device-sync-blobs" / "data");
  const std::string db = dir.str("vault/engine.db");
  test_support::write_file(db, "x");
  // The key lies outside the vault and is tied to the installation by the environment variable set
  // below, not by sitting beside the database.
  test_support::write_file(dir.path() / "keys" / "secret.hex", "k");
  fs::create_directory_symlink(dir.path() / "vault", dir.path() / "alias");
  test_support::ScopedEnv key_env("VELLUMARK_DB_KEY_FILE", dir.str("keys/secret.hex"));
  const auto own = [&](const std::string& relative) { return db::is_installation_file(dir.str(relative), db); };
  // The -wal, -shm and -journal files, blobs.db and ab12 are not on disk here, so a match can't
  // depend on the file existing.
  for (const char* name : {"vault/engine.db", "vault/engine.db-wal", "vault/engine.db-shm",
                           "vault/engine.db-journal", "alias/engine.db-wal", "keys/secret.hex",
                           "vault/device-sync-blobs/blobs.db", "alias/device-sync-blobs/data/ab12"})
    EXPECT_TRUE(own(name)) << name;
  // Sharing the database's name as a prefix isn't enough, nor is having the same name in another
  // folder.
  for (const char* name : {"vault/engine.db-other", "vault/engine.db.md", "vault/notes.md", "other/engine.db"})
    EXPECT_FALSE(own(name)) << name;

  // Has to run before set_runtime_paths: path_is_ignored gets no database argument, and engine.db
  // matches none of its fixed names.
  EXPECT_FALSE(db::path_is_ignored(dir.str("vault/engine.db-wal"))) << "no installation recorded yet";
  common::set_runtime_paths(db, dir.str("vault"));
  EXPECT_TRUE(db::path_is_ignored(dir.str("vault/engine.db-wal")));
  EXPECT_TRUE(db::path_is_ignored(dir.str("alias/engine.db")));
  EXPECT_FALSE(db::path_is_ignored(dir.str("vault/engine.md")));
}

// The text after the last dot decides, so a.tar.md counts as md. A leading dot alone (.bashrc) or
// an empty ending (x.) gives no kind. Invalid UTF-8 is harmless in the stem but not in the
// extension.
TEST(VaultFiles, SupportedKinds) {
  struct Case {
    std::string path;
    bool supported, source_code;
  } cases[] = {
      {"/v/Notes.MD", true, false},   {"/v/song.FLAC", true, false}, {"/v/main.RS", true, true},
      {"/v/archive.zip", false, false}, {"/v/image.png", false, false}, {"/v/README", false, false},
      {"/v/.bashrc", false, false},   {"/v/setup.cfg", true, true},   {"/v/a.tar.md", true, false},
      {"/v/x.", false, false},        {"/v/dir.md/", true, false},    {"/v/\xff.pdf", true, false},
      {"/v/a.\xff", false, false},    {"/v/Über.txt", true, false},   {"/v/..", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::is_supported_vault_file(c.path), c.supported) << c.path;
    EXPECT_EQ(db::is_source_code_file(c.path), c.source_code) << c.path;
  }
}

TEST(VaultFiles, MtimeAndSizeFollowLinksAndNeverFail) {
  test_support::TempDir dir;
  const std::string file = dir.str("a b.md");
  test_support::write_file(file, "hello");
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto [mtime, size] = db::file_mtime_and_size(file);
  EXPECT_EQ(size, 5u);
  const auto parsed = common::parse_rfc3339(mtime);
  ASSERT_TRUE(parsed.has_value()) << mtime;
  // 1700000000 s and 123456789 ns make 1700000000123456789 ns, so no digit may be lost on the way
  // through the text.
  EXPECT_EQ(parsed->time_since_epoch().count(), 1700000000123456789LL);
  EXPECT_NE(mtime.find(".123456789"), std::string::npos) << mtime;

  std::filesystem::create_symlink(file, dir.str("link.md"));
  // The link reports its target's 5 bytes; its own size would be the length of the stored path.
  EXPECT_EQ(db::file_mtime_and_size(dir.str("link.md")), std::make_pair(mtime, std::uint64_t{5}));
  // A missing file yields an empty time and size 0 instead of an error.
  EXPECT_EQ(db::file_mtime_and_size(dir.str("gone.md")), std::make_pair(std::string(), std::uint64_t{0}));
}

}  // namespace
