/*
 * Drives the commands that hand files, folders and links to the desktop's opener, with a script
 * named xdg-open put first on PATH in its place. Each test builds the stub, invokes commands, and
 * compares the answer with the stub's log, so a refusal is proven both by its text and by the
 * opener not having run. Small files beside the script switch it to failing or lingering. The last
 * test calls the opener function directly to check its time limit and a PATH without any opener.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/watch_roots.hpp"
#include "desktop/commands/open_files.hpp"
#include "desktop/opener.hpp"
#include "desktop_fixture.hpp"

using common::Json;
using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

// A stand-in opener first on PATH: it appends its arguments, one per line,
// to a log, and fails or lingers when told to by a file beside it.
class StubOpener {
 public:
  // The old PATH stays behind the stub's folder, because the script itself needs programs such as
  // sleep.
  StubOpener() : path_("PATH", bin_.str() + ":" + std::string(std::getenv("PATH"))) {
    // Its output goes nowhere, so a lingering stub holds no test pipe open.
    const std::string script = "#!/bin/sh\nexec >/dev/null 2>&1\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + bin_.str("log") + "'; done\n"
                               "[ -f '" + bin_.str("linger") + "' ] && sleep 30\n"
                               "[ -f '" + bin_.str("fail") + "' ] && exit 4\n"
                               "exit 0\n";
    // A written file has no execute permission by default, so the chmod after it is needed before
    // a search of PATH can run it.
    test_support::write_file(bin_.path() / "xdg-open", script);
    ::chmod((bin_.path() / "xdg-open").c_str(), 0755);
  }
  std::string log() const { return fs::exists(bin_.path() / "log") ? test_support::read_file(bin_.path() / "log") : ""; }
  void clear() const { fs::remove(bin_.path() / "log"); }
  void fail(bool on) const { toggle("fail", on); }
  void linger(bool on) const { toggle("linger", on); }

 private:
  // The script looks only at whether the file exists, so its content is empty. Switching off
  // something that is not on is harmless: remove merely returns false for a missing file.
  void toggle(const char* name, bool on) const {
    if (on) test_support::write_file(bin_.path() / name, "");
    else fs::remove(bin_.path() / name);
  }
  // Must stay declared before path_, whose initial value is built from this folder's path.
  test_support::TempDir bin_;
  test_support::ScopedEnv path_;
};

TEST(OpenFiles, VaultFilesOpenOnlyInsideAWatchedFolderByTheirCanonicalPath) {
  DesktopEnv env;
  StubOpener opener;
  const std::string vault = env.vault.vault_dir;
  ASSERT_TRUE(db::add_watch_root(env.vault.db, vault).ok());
  // The leading dash would read as an option if the bare name were passed on; the full path starts
  // with a slash.
  const std::string inside = env.vault.file("-dash.md", "x");
  const fs::path sibling = env.vault.scratch / "vault2";
  test_support::write_file(sibling / "outside.md", "x");
  fs::create_symlink(inside, env.vault.scratch / "link-to-inside.md");
  // Lies inside the vault by its path but leads out of it, so the resolved target has to decide.
  fs::create_symlink(sibling / "outside.md", vault + "/link-to-outside.md");

  struct Case {
    std::string path;
    std::string error;   // empty: opened
    std::string opened;  // what the opener was given
  };
  // The opener must get the resolved path: both "/./-dash.md" and the link from outside arrive as
  // the plain inside path. A folder, even the vault itself, counts as not found.
  const Case cases[] = {
      {inside, "", inside},
      {vault + "/./-dash.md", "", inside},
      {(env.vault.scratch / "link-to-inside.md").string(), "", inside},
      {vault + "/link-to-outside.md", "File is outside the configured vault folder.", ""},
      {(sibling / "outside.md").string(), "File is outside the configured vault folder.", ""},
      {vault, "File not found: " + vault, ""},
      {vault + "/nothing.md", "File not found: " + vault + "/nothing.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The stub only appends, so without this a case would also see the lines of the cases before
    // it.
    opener.clear();
    Outcome outcome = env.invoke("open_vault_file", {{"filePath", c.path}});
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.resolved) << outcome.value.dump();
      EXPECT_TRUE(outcome.value.is_null());
    } else {
      EXPECT_EQ(rejection(outcome), c.error);
    }
    // The stub ends each argument with a newline. For a refused path the log must stay empty, so
    // the opener was not started at all.
    EXPECT_EQ(opener.log(), c.opened.empty() ? "" : c.opened + "\n");
  }
}

TEST(OpenFiles, FixedItemsLinksAndOpenerFailures) {
  DesktopEnv env;
  StubOpener opener;
  EXPECT_EQ(env.rejected("open_profile_file"), "Profile file not found yet \u2014 it's created once the vault starts.");
  EXPECT_EQ(env.rejected("facts_file_open"), "There is no facts file yet \u2014 export it first.");
  const std::string facts = (env.base_dir() / "RodazavurAdurePrivate" / "facts.md").string();
  test_support::write_file(facts, "# Facts");
  test_support::write_file(env.vault.vault_dir + "/profile.md", "profile");
  EXPECT_TRUE(env.invoke("facts_file_open").resolved);
  EXPECT_TRUE(env.invoke("open_profile_file").resolved);
  EXPECT_TRUE(env.invoke("open_vault_folder").resolved);
  // The start of the address is matched as written: capitals, a single slash as in "http:/x" and a
  // leading dash are all refused.
  for (const char* url : {"HTTPS://example.com", "file:///etc/passwd", "mailto:a@b", "https:/", "http:/x", "-https://x",
                          "javascript:alert(1)"})
    EXPECT_EQ(env.rejected("open_external_url", {{"url", url}}),
              "Refusing to open a link that is not an http:// or https:// address")
        << url;
  // A posting link an agent saved as plain http opens as https does.
  EXPECT_TRUE(env.invoke("open_external_url", {{"url", "https://example.com/a b?c=d"}}).resolved);
  EXPECT_TRUE(env.invoke("open_external_url", {{"url", "http://jobs.example.com/42"}}).resolved);
  // The log was never cleared, so it holds the five accepted calls in order and none of the
  // refused links. The address with a space arrives as one argument.
  EXPECT_EQ(opener.log(), facts + "\n" + env.vault.vault_dir + "/profile.md\n" + env.vault.vault_dir +
                              "\nhttps://example.com/a b?c=d\nhttp://jobs.example.com/42\n");

  opener.fail(true);
  EXPECT_EQ(env.rejected("open_external_url", {{"url", "https://example.com"}}),
            "Could not open URL: the opener exited with status 4");
  EXPECT_EQ(env.rejected("open_vault_folder"), "Could not open vault folder: the opener exited with status 4");
  opener.fail(false);

  (*env.context()->lock())->watch_path = env.vault.vault_dir + "/gone";
  // The path was changed in the live context, so the command reads it at the time of the call.
  EXPECT_EQ(env.rejected("open_vault_folder"), "Vault folder not found: " + env.vault.vault_dir + "/gone");
}

TEST(OpenFiles, ASlowOpenerDoesNotHoldTheCallerPastTheBound) {
  StubOpener opener;
  opener.linger(true);
  const auto start = std::chrono::steady_clock::now();
  // The stub sleeps 30 seconds and the limit is 200 milliseconds. An opener still running at the
  // limit counts as success, and the 15 seconds below leave room for a busy machine while staying
  // under the sleep.
  EXPECT_TRUE(desktop::open_with_desktop("https://example.com", std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(opener.log(), "https://example.com\n");

  // No opener can be found here, and the system's own error text is what comes back.
  test_support::ScopedEnv no_opener("PATH", std::string("/nonexistent"));
  auto missing = desktop::open_with_desktop("https://example.com");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
