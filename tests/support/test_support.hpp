// Shared test helpers: a temporary folder per test, and a database key file
// in it so tests never touch the user's keyring.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace test_support {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& child = "") const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, restoring the old
// value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string* value);
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), &value) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// A temporary folder whose "db.key" file is the database key for the test
// (VELLUMARK_DB_KEY_FILE), with the database path "memory.db" beside it.
class TempVault {
 public:
  TempVault();
  const TempDir& dir() const { return dir_; }
  std::string db_path() const { return dir_.str("memory.db"); }
  std::string key_path() const { return dir_.str("db.key"); }

 private:
  TempDir dir_;
  ScopedEnv key_env_;
};

// A loopback port no one listens on, for a child process to bind later. It
// is taken from below the kernel's ephemeral range, so no outgoing
// connection of another test can land on it between the pick and the bind,
// and it is kept to this process (a lock held until exit), so two tests
// running at once never pick the same one.
unsigned short unused_loopback_port();

std::string read_file(const std::filesystem::path& path);

// How many threads this process runs now (its entries in /proc/self/task).
std::size_t threads_of_this_process();
// The same, once it has held still for a moment: the baseline of a test that
// counts threads. A library's pool started at load (a math library's, one
// thread per core) may still be coming up when the test begins, most of all
// on a loaded machine.
std::size_t settled_thread_count();
// The thread count once it is `expected`, or after `limit` whatever it is
// then: a thread just joined, or just started, may be listed a moment late.
std::size_t thread_count_reaching(std::size_t expected,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));
// The sockets of this process that a child started the plain way (fork and
// exec, closing nothing, as a library starts one) holds: one line each,
// empty when every socket here is close-on-exec.
std::string sockets_a_child_inherits();
void write_file(const std::filesystem::path& path, const std::string& content);

// Captures what a block writes to standard output.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string finish();

 private:
  bool done_ = false;
};

// Standard error sent to a file while this lives, for a line that the
// console's own thread writes a moment after it was logged.
class CaptureStderrFile {
 public:
  CaptureStderrFile();
  ~CaptureStderrFile();
  CaptureStderrFile(const CaptureStderrFile&) = delete;
  CaptureStderrFile& operator=(const CaptureStderrFile&) = delete;
  std::string text() const;
  // Waits up to `limit` for `line` to be written.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace test_support
