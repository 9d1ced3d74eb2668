/*
 * Checks how the pairing code is generated, stored, compared and replaced, once with a file named
 * by the environment and once with a keyring. The code under test keeps the current code in a
 * process-wide cache, so both fixtures clear it before and after each test, and tests clear it
 * again to force a fresh load. The file tests look at the bytes, the mode and the order of changes
 * on disk. The keyring tests install two lambdas over fixture members, which lets them count reads
 * and make them fail.
 */
#include "mcp_server/pairing_code.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pairing = mcp_server::pairing;
using test_support::read_file;
using test_support::write_file;

// regex_match has to cover the whole string, so a trailing line end or a seventeenth character
// fails.
bool looks_like_code(const std::string& code) {
  return std::regex_match(code, std::regex("^[0-9a-f]{16}$"));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the nine permission bits, which can be compared
  // with 0600.
  return st.st_mode & 0777;
}

// The code kept in a file named by the environment.
class PairingFile : public ::testing::Test {
 protected:
  // dir_ is declared before env_ and so exists when its path is used here. The "nested" folder is
  // not created, which leaves that to the code under test or to the test itself.
  PairingFile() : env_("VELLUMARK_PAIRING_CODE_FILE", dir_.str("nested/code.txt")) {
    pairing::forget_cached_code();
  }
  ~PairingFile() override { pairing::forget_cached_code(); }
  fs::path file() const { return dir_.path() / "nested" / "code.txt"; }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
};

TEST(PairingCode, GeneratedCodesAreSixteenLowercaseHexCharacters) {
  std::string a = pairing::generate_code();
  std::string b = pairing::generate_code();
  EXPECT_TRUE(looks_like_code(a)) << a;
  EXPECT_TRUE(looks_like_code(b)) << b;
  EXPECT_NE(a, b);
}

TEST_F(PairingFile, FirstUseCreatesFolderAndPrivateFileHoldingOnlyTheCode) {
  // With an empty umask, nothing but the code under test can make the new file private.
  mode_t old_mask = ::umask(0);
  std::string code = pairing::get_or_create_pairing_code();
  ::umask(old_mask);
  EXPECT_TRUE(looks_like_code(code));
  EXPECT_EQ(read_file(file()), code);  // no line end
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(pairing::get_or_create_pairing_code(), code);
}

TEST_F(PairingFile, ReadsTheStoredCodeTrimmedAndReplacesAnEmptyOne) {
  struct Case {
    std::string content;
    std::string expected;  // empty: a new code is made and written back
  };
  // Only white space at the ends is removed. A code chosen by the user keeps its case and need not
  // be hexadecimal, while a file with nothing but white space counts as empty.
  const std::vector<Case> cases = {
      {"a1b2c3d4e5f60718\n", "a1b2c3d4e5f60718"},
      {"  Code-From-User \r\n", "Code-From-User"},
      {"", ""},
      {" \n\t ", ""},
  };
  fs::create_directories(file().parent_path());
  for (const auto& c : cases) {
    write_file(file(), c.content);
    // Without this, the code cached in the previous case would be returned and the new content
    // never read.
    pairing::forget_cached_code();
    std::string code = pairing::get_or_create_pairing_code();
    if (c.expected.empty()) {
      EXPECT_TRUE(looks_like_code(code)) << code;
      EXPECT_EQ(read_file(file()), code);
    } else {
      EXPECT_EQ(code, c.expected);
      EXPECT_EQ(read_file(file()), c.content);  // a good file is left as it was
    }
  }
}

// The mode is set before the secret goes in, never after: a file that is
// made private only once the code is written lets others read it meanwhile.
TEST_F(PairingFile, FileModeIsNeverChangedAfterTheCodeIsWritten) {
  fs::create_directories(file().parent_path());
  // The file must exist before the watch is added, and its open mode gives the first write
  // something to change.
  write_file(file(), "");
  fs::permissions(file(), fs::perms(0644));
  // A non-blocking descriptor ends the read loop below once the queue is empty, where a blocking
  // one would hang.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, file().c_str(), IN_MODIFY | IN_ATTRIB), 0);

  std::string first = pairing::get_or_create_pairing_code();
  std::string second = pairing::regenerate_pairing_code();

  std::vector<std::uint32_t> events;
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
    for (char* p = buffer; p < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      events.push_back(ev->mask & (IN_MODIFY | IN_ATTRIB));
      // Events vary in length: each header is followed by len bytes of name, so the step must
      // include both.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  ASSERT_FALSE(events.empty());
  // Each write makes the file private and then puts the code in: every mode
  // change is followed by the content write (a mode set after the write
  // would be the last event of its write).
  std::string trace;
  // A trace such as "AMAM" passes. "MAMA" fails, because its last mode change has no write after
  // it.
  for (auto e : events) trace += (e & IN_ATTRIB) ? 'A' : 'M';
  for (std::size_t at = 0; at < trace.size(); ++at)
    if (trace[at] == 'A') {
      EXPECT_TRUE(at + 1 < trace.size() && trace[at + 1] == 'M') << trace;
    }
  // One mode change for filling the empty file and one for regenerating. The change to 0644 came
  // before the watch and is not counted.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), 'A'), 2) << trace;
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_file(file()), second);
  EXPECT_NE(first, second);
}

TEST_F(PairingFile, ComparisonIgnoresCaseButNothingElse) {
  fs::create_directories(file().parent_path());
  write_file(file(), "0a1b2c3d4e5f6789");
  struct Case {
    std::string candidate;
    bool valid;
  };
  // The case with the zero byte gives its length explicitly, because a plain literal would stop at
  // the zero and become the valid code.
  const std::vector<Case> cases = {
      {"0a1b2c3d4e5f6789", true},
      {"0A1B2C3D4E5F6789", true},
      {"0a1b2c3d4e5f6789 ", false},
      {" 0a1b2c3d4e5f6789", false},
      {"0a1b2c3d4e5f678", false},
      {"0a1b2c3d4e5f67890", false},
      {std::string("0a1b2c3d4e5f6789\0", 17), false},  // zero padding is no match
      {"", false},
      {std::string(300, 'a'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pairing::is_valid(c.candidate), c.valid) << '"' << c.candidate << '"';
}

TEST_F(PairingFile, RegeneratingRefusesTheOldCodeAtOnce) {
  std::string old_code = pairing::get_or_create_pairing_code();
  std::string new_code = pairing::regenerate_pairing_code();
  EXPECT_NE(old_code, new_code);
  EXPECT_FALSE(pairing::is_valid(old_code));
  EXPECT_TRUE(pairing::is_valid(new_code));
  EXPECT_EQ(read_file(file()), new_code);
  // Clearing the cache stands for a restart, so the next call has to take the code from the file.
  pairing::forget_cached_code();
  EXPECT_EQ(pairing::get_or_create_pairing_code(), new_code);  // what the next start reads
}

TEST_F(PairingFile, RegeneratingIntoAMissingFolderKeepsTheCodeInMemoryOnly) {
  // Unlike first use, regenerating does not create the folder. The new code is valid all the same,
  // since it is checked against memory.
  test_support::ScopedEnv elsewhere("VELLUMARK_PAIRING_CODE_FILE", dir_.str("absent/code.txt"));
  std::string code = pairing::regenerate_pairing_code();
  EXPECT_TRUE(looks_like_code(code));
  EXPECT_TRUE(pairing::is_valid(code));
  EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

// Without the file variable the code lives in the keyring; an in-memory
// keyring stands in for the OS one.
class PairingKeyring : public ::testing::Test {
 protected:
  PairingKeyring() : env_("VELLUMARK_PAIRING_CODE_FILE", nullptr) {
    pairing::forget_cached_code();
    // The lambdas capture this fixture, so the destructor has to put the OS store back before the
    // object goes. An empty optional from the reader means there is no entry.
    pairing::set_keyring_store(pairing::KeyringStore{
        [this]() -> common::Result<std::optional<std::string>, platform::keyring::KeyringError> {
          ++reads_;
          if (fail_reads_) return common::Err(platform::keyring::KeyringError{"locked"});
          return stored_;
        },
        [this](const std::string& code) -> common::Result<void, platform::keyring::KeyringError> {
          stored_ = code;
          return {};
        }});
  }
  ~PairingKeyring() override {
    pairing::set_keyring_store(pairing::os_keyring_store());
    pairing::forget_cached_code();
  }

  test_support::ScopedEnv env_;
  std::optional<std::string> stored_;
  bool fail_reads_ = false;
  int reads_ = 0;
};

TEST_F(PairingKeyring, StoredPasswordIsTheCodeUnchanged) {
  // A keyring entry is taken as it is, with its outer spaces, whereas file content is trimmed.
  stored_ = "  Not Hex At All ";
  EXPECT_EQ(pairing::get_or_create_pairing_code(), "  Not Hex At All ");
  EXPECT_EQ(pairing::get_or_create_pairing_code(), "  Not Hex At All ");
  EXPECT_EQ(reads_, 1);  // cached after the first load
}

TEST_F(PairingKeyring, MissingOrUnreadableEntryGetsANewStoredCode) {
  // The first round finds no entry and the second gets a read error. Both must end with a new code
  // written to the store.
  for (bool fail : {false, true}) {
    pairing::forget_cached_code();
    stored_.reset();
    fail_reads_ = fail;
    std::string code = pairing::get_or_create_pairing_code();
    EXPECT_TRUE(looks_like_code(code));
    ASSERT_TRUE(stored_.has_value());
    EXPECT_EQ(*stored_, code);
  }
  std::string replaced = pairing::regenerate_pairing_code();
  EXPECT_EQ(*stored_, replaced);
}

TEST_F(PairingKeyring, NoKeyringAtAllKeepsTheCodeInMemory) {
  // This store is value-initialised, so it has no functions to read or write with, and the code
  // can live only in the cache.
  pairing::set_keyring_store({});
  std::string code = pairing::get_or_create_pairing_code();
  EXPECT_TRUE(looks_like_code(code));
  EXPECT_TRUE(pairing::is_valid(code));
  EXPECT_EQ(pairing::regenerate_pairing_code().size(), 16u);
}

}  // namespace
