#include "db/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/core.h>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/log_once.hpp"
#include "common/text.hpp"
#include "db/connection_pool.hpp"
#include "platform/keyring.hpp"

namespace db::crypto {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool is_valid_key(std::string_view key) { return key.size() == 64 && common::is_hex(key); }

std::string new_key() { return common::hex_encode(common::random_bytes(32)); }

enum class ReadOutcome { Found, Missing };

// Asked before a new key is made, with what is missing; an error stops it.
using KeyCreation = std::function<SqlResult<void>(const std::string& missing)>;

// What one stat tells of a key file: equal values mean the same file with
// the same content, provided it had settled before it was read (below).
struct KeyFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const KeyFileStamp&) const = default;
};

KeyFileStamp stamp_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return KeyFileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The key file as last read, so that the leases that follow (every storage
// call asks for the key) cost one stat instead of an open and a read. Only a
// file whose last change was at least kKeyFileSettled before it was read is
// remembered: file times come from a clock of a few milliseconds' grain, so
// a write right after a recent change could leave every time as it was,
// while any write after a settled one moves its change time.
constexpr std::int64_t kKeyFileSettledNs = 100'000'000;

struct KeyFileMemo {
  std::mutex mutex;
  std::string path;
  KeyFileStamp stamp;
  std::string key;
};

KeyFileMemo& key_file_memo() {
  static auto* memo = new KeyFileMemo();  // leases may come during static destruction
  return *memo;
}

std::optional<std::string> remembered_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto& memo = key_file_memo();
  std::lock_guard lock(memo.mutex);
  if (memo.key.empty() || memo.path != path || !(memo.stamp == stamp_of(st))) return std::nullopt;
  return memo.key;
}

void remember_key(const std::string& path, const struct stat& read_from, std::int64_t read_at_ns,
                  const std::string& key) {
  auto& memo = key_file_memo();
  std::lock_guard lock(memo.mutex);
  if (read_at_ns - stamp_of(read_from).ctime_ns < kKeyFileSettledNs) {
    memo.key.clear();
    return;
  }
  memo.path = path;
  memo.stamp = stamp_of(read_from);
  memo.key = key;
}

std::int64_t realtime_ns() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Reads the whole key file; Missing when it does not exist. `read_from` is
// the file as it was just before the read, taken at `read_at_ns`.
SqlResult<ReadOutcome> read_key_file(const std::string& path, std::string& content, struct stat& read_from,
                                     std::int64_t& read_at_ns) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    return common::Err(key_error("db key file read failed", os_error_text(errno)));
  }
  read_at_ns = realtime_ns();
  if (::fstat(fd, &read_from) != 0) read_at_ns = 0;  // never remembered
  content.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return common::Err(key_error("db key file read failed", os_error_text(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!common::is_valid_utf8(content))
    return common::Err(key_error("db key file read failed", "stream did not contain valid UTF-8"));
  return ReadOutcome::Found;
}

// A key file others may read gives the whole database away: said once per
// file, as the file is used all the same.
void warn_if_others_can_read(const std::string& path, const struct stat& st) {
  if ((st.st_mode & 0077) == 0 || !common::first_time_for("open key file\n" + path)) return;
  common::log_error("Warning: the database key file {} can be read by other users (mode {:04o}); make it the "
                    "owner's alone with: chmod 600 {}",
                    path, static_cast<unsigned>(st.st_mode & 07777), path);
}

// `create` refuses (with its reason) when a new key must not be made.
SqlResult<std::string> key_from_file(const std::string& path, const KeyCreation& create) {
  if (auto key = remembered_key(path)) return std::move(*key);
  // Two rounds: a second process may create the file between our read and
  // our exclusive create; then its key is the one to use.
  for (int round = 0; round < 2; ++round) {
    std::string content;
    struct stat read_from {};
    std::int64_t read_at_ns = 0;
    TRY_ASSIGN(ReadOutcome outcome, read_key_file(path, content, read_from, read_at_ns));
    if (outcome == ReadOutcome::Found) {
      std::string trimmed(common::trim(content));
      if (is_valid_key(trimmed)) {
        if (read_at_ns != 0) warn_if_others_can_read(path, read_from);
        remember_key(path, read_from, read_at_ns, trimmed);
        return trimmed;
      }
      return common::Err(key_error(
          "db key file invalid",
          fmt::format("{} does not contain a valid 64-character hex key \u2014 refusing to treat "
                      "this as a fresh install and generate a replacement. Fix or deliberately "
                      "remove the file if it's meant to be regenerated.",
                      path)));
    }
    TRY(create(fmt::format("{} does not exist", path)));
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec)
        return common::Err(key_error("failed to create db key file's directory",
                                     os_error_text(ec.value())));
    }
    std::string key = new_key();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return common::Err(key_error("failed to write new db key file", os_error_text(errno)));
    }
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    while (written < key.size()) {
      ssize_t n = ::write(fd, key.data() + written, key.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return common::Err(key_error("failed to write new db key file", os_error_text(err)));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return common::Err(key_error("failed to write new db key file", os_error_text(err)));
    }
    return key;
  }
  return common::Err(key_error("db key file read failed", "the key file keeps changing"));
}

SqlResult<std::string> key_from_keyring(const KeyCreation& create) {
  namespace kr = platform::keyring;
  auto entry = kr::entry(kKeyringService, kKeyringUser);
  if (!entry) return common::Err(key_error("keyring entry init failed", entry.error().message));
  auto stored = kr::get_secret(*entry);
  if (!stored) return common::Err(key_error("keyring read failed", stored.error().message));
  if (stored->has_value()) {
    // The secret goes into SQL text, so only the exact key form is accepted.
    if (!is_valid_key(**stored))
      return common::Err(key_error(
          "keyring read failed",
          "the stored db encryption key is not a valid 64-character hex key"));
    return **stored;
  }
  TRY(create(fmt::format("the OS keyring holds no \"{}\" entry for \"{}\"", kKeyringUser, kKeyringService)));
  std::string key = new_key();
  auto saved = kr::set_secret(*entry, key);
  if (!saved)
    return common::Err(key_error("failed to store new db encryption key", saved.error().message));
  return key;
}

SqlResult<std::string> get_key(const KeyCreation& create) {
  const char* file = std::getenv(kKeyFileEnv);
  if (file && common::is_valid_utf8(file)) return key_from_file(file, create);
  return key_from_keyring(create);
}

// Whether the file holds an encrypted database already: one that only its
// own key opens. An empty file and a plain one (to be encrypted) do not.
bool holds_encrypted_database(const std::string& db_path) {
  if (db_path.empty() || db_path == ":memory:" || db_path.starts_with("file:")) return false;
  std::ifstream in(db_path, std::ios::binary);
  if (!in) return false;
  char header[16] = {};
  in.read(header, sizeof header);
  if (in.gcount() == 0) return false;
  return std::string_view(header, static_cast<std::size_t>(in.gcount())) != std::string_view("SQLite format 3\0", 16);
}

}  // namespace

SqlError key_error(std::string_view context, std::string_view cause) {
  return SqlError{SQLITE_CANTOPEN, fmt::format("{}: {}", context, cause)};
}

SqlError key_error(std::string_view context, const std::error_code& cause) {
  return key_error(context, os_error_text(cause.value()));
}

SqlResult<std::string> get_or_create_db_key() {
  return get_key([](const std::string&) -> SqlResult<void> { return {}; });
}

SqlResult<std::string> get_or_create_db_key(const std::string& db_path) {
  return get_key([&db_path](const std::string& missing) -> SqlResult<void> {
    if (!holds_encrypted_database(db_path)) return {};
    return common::Err(key_error(
        "db key missing",
        fmt::format("the database {} exists but its key does not: {}. A new key could never open it, so none is "
                    "made: put the key back (or point {} at the key file it was made with).",
                    db_path, missing, kKeyFileEnv)));
  });
}

std::string raw_key_literal(const std::string& key) { return "\"x'" + key + "'\""; }

SqlResult<void> run_pragma(Connection& conn, std::string_view sql) {
  TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  return stmt.run();
}

std::string escape_sql_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

SqlResult<Connection> open_encrypted(const std::string& db_path) { return lease_connection(db_path); }

}  // namespace db::crypto

namespace db {
DbResult<Connection> connect(const std::string& db_path) {
  auto conn = crypto::open_encrypted(db_path);
  if (!conn) return common::Err(connection_error(conn.error()));
  return std::move(conn).value();
}
}  // namespace db
