/*
 * Decides where a peer's file may land and sets aside the losing side of a conflict.
 * safe_join_relative_path checks the path's text first and then where its folders really lead on
 * disk. For conflict copies, conflict_backup_path proposes a free name and move_to_backup or
 * copy_to_backup claims it with an exclusive rename or create, asking for another name when
 * someone else took it in between. has_conflict_backup_with_hash lets callers skip a copy whose
 * content is already kept.
 */
#include "device_sync/sync/file_paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "device_sync/manifest/hash_file.hpp"

namespace device_sync::sync {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// lstat does not follow links, so a dangling link also counts as something that occupies the name.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? secs : 0;
}

// Names tried before giving up: a name taken between the look and the
// exclusive create is skipped for the next one.
constexpr int kNameAttempts = 50;

// Copies `from` into a new file `to`; fails with EEXIST when `to` exists
// (a link included). A partly written copy is removed.
int copy_exclusive(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(in);
    return err;
  }
  std::vector<char> buffer(65'536);
  int err = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = errno;
      break;
    }
    if (got == 0) break;
    // A write may take fewer bytes than offered: if 40000 of 65536 go out, the next round writes
    // the other 25536 from offset 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        err = errno;
        break;
      }
      done += put;
    }
    if (err) break;
  }
  // move_to_backup deletes the original after a successful copy, so the bytes must have reached
  // the disk before success is reported.
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  // close can report a late write error; it counts unless an earlier error is already held.
  if (::close(out) != 0 && !err) err = errno;
  // The exclusive create proves that this call made `to`, so removing it cannot take another's
  // file.
  if (err) ::unlink(to.c_str());
  return err;
}

}  // namespace

common::Result<fs::path, std::string> safe_join_relative_path(const fs::path& root, const std::string& relative_path) {
  const fs::path rel(relative_path);
  for (const auto& part : rel) {
    if (part.has_root_name() || part.has_root_directory() || part == "/")
      return common::Err("relative_path is not a relative path: " + relative_path);
    if (part == "..") return common::Err("relative_path contains a '..' component: " + relative_path);
  }
  const fs::path joined = root / rel;
  // The file and some of its folders may not exist yet, so the climb stops at the deepest existing
  // one. With root `/v` and `a/b/c.md`, where only `/v/a` exists, it goes from `/v/a/b` to `/v/a`.
  // If `/v/a` links to `/other`, that is what gets resolved and refused below.
  fs::path ancestor = joined.has_parent_path() ? joined.parent_path() : joined;
  std::error_code ec;
  while (!fs::exists(ancestor, ec)) {
    if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor)
      return common::Err("relative_path has no resolvable ancestor on disk: " + relative_path);
    ancestor = ancestor.parent_path();
  }
  const fs::path resolved = fs::canonical(ancestor, ec);
  if (ec) return common::Err("failed to canonicalize " + ancestor.string() + ": " + ec.message());
  const fs::path resolved_root = fs::canonical(root, ec);
  if (ec) return common::Err("failed to canonicalize watch root " + root.string() + ": " + ec.message());
  auto r = resolved_root.begin();
  auto a = resolved.begin();
  // Compared by whole components, so `/vault2` does not pass as lying under `/vault`, as it would
  // by string prefix.
  for (; r != resolved_root.end(); ++r, ++a) {
    if (r->empty()) continue;
    if (a == resolved.end() || *a != *r)
      return common::Err("relative_path escapes watch root: " + relative_path + " (resolved to " + resolved.string() +
                         ", which is not under " + resolved_root.string() + ")");
  }
  // The path as spelled is returned, not the resolved one. The last component was not resolved, so
  // a link at the file's own name is left for the caller to check.
  return joined;
}

// This is only a look: the name can be taken before it is used, so callers must create it
// exclusively and ask again on a clash.
fs::path conflict_backup_path(const fs::path& path) {
  const std::string base = path.string() + ".conflict";
  if (!something_at(base)) return base;
  const std::string timed = base + "." + std::to_string(unix_now());
  if (!something_at(timed)) return timed;
  for (int n = 1;; ++n) {
    const std::string counted = timed + "." + std::to_string(n);
    if (!something_at(counted)) return counted;
  }
}

bool has_conflict_backup_with_hash(const fs::path& path, const std::string& hash) {
  if (!path.has_parent_path() || !path.has_filename()) return false;
  const std::string prefix = path.filename().string() + ".conflict";
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec);
  // A folder that cannot be opened or read further ends the search with false, which costs at most
  // a second copy of content already saved.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code type_ec;
    // The entry's own type is asked, so a link to a matching file does not count as a kept copy.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    auto digest = manifest::hash_file_hex(it->path().string());
    if (digest && *digest == hash) return true;
  }
  return false;
}

common::Result<fs::path, std::string> move_to_backup(const fs::path& path) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const fs::path backup = conflict_backup_path(path);
    // RENAME_NOREPLACE makes the kernel refuse an existing name, which closes the gap between the
    // look and the move.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
    const int err = errno;
    if (err == EEXIST) continue;
    // Another file system, or no exclusive rename here: copy, then remove.
    const int copied = copy_exclusive(path, backup);
    if (copied == EEXIST) continue;
    if (copied) return common::Err("backing up " + path.string() + ": " + errno_text(copied));
    // Reached only after a complete, synced copy. If the removal fails, the call reports an error
    // and both files remain.
    if (::unlink(path.c_str()) != 0) return common::Err(errno_text(errno));
    return backup;
  }
  return common::Err("backing up " + path.string() + ": no free conflict-copy name");
}

// The original stays at its name, so the caller can rename the new content over it without a
// moment when the file is missing.
common::Result<fs::path, std::string> copy_to_backup(const fs::path& path) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const fs::path backup = conflict_backup_path(path);
    const int err = copy_exclusive(path, backup);
    if (err == EEXIST) continue;
    if (err) return common::Err("backing up " + path.string() + ": " + errno_text(err));
    return backup;
  }
  return common::Err("backing up " + path.string() + ": no free conflict-copy name");
}

}  // namespace device_sync::sync
