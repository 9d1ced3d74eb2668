/*
 * Sets a file aside by rename before it is replaced, thins out older copies, and tells this
 * process's own output from a user's edit by digest. write_own_file joins the two halves: it
 * compares the bytes, asks whether a copy is due, replaces the file atomically and notes the new
 * digest, or moves the copy back when the write fails. The digests sit in one map behind a mutex
 * and last only as long as the process, so after a restart a path has none until it is written or
 * found equal.
 */
#include "ingestion/writers/backup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/agent_tokens.hpp"
#include "platform/atomic_file.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The order of a copy from the rest of its name after the prefix:
// "YYYYmmdd-HHMMSS" then optionally "-N". The stamp's digits sort in time
// order as text; the counter is compared as a number.
struct CopyOrder {
  std::string stamp;
  std::uint64_t counter = 0;
  // Members compare in declaration order, so the stamp must stay before the counter. Within one
  // second "-2" sorts before "-10", which a text comparison would reverse.
  auto operator<=>(const CopyOrder&) const = default;
};

// A rest of "YYYYmmdd-HHMMSS-12" gives its first 15 characters as the stamp and 12 as the counter.
// Without a tail the counter is 0, so the first copy of a second sorts before its "-1".
std::optional<CopyOrder> copy_order(std::string_view rest) {
  if (rest.size() < 15 || !all_digits(rest.substr(0, 8)) || rest[8] != '-' || !all_digits(rest.substr(9, 6)))
    return std::nullopt;
  CopyOrder order{std::string(rest.substr(0, 15)), 0};
  std::string_view tail = rest.substr(15);
  if (tail.empty()) return order;
  // Twenty characters are the dash and 19 digits; nineteen nines still fit in 64 bits, so
  // std::stoull cannot throw.
  if (tail.front() != '-' || !all_digits(tail.substr(1)) || tail.size() > 20) return std::nullopt;
  order.counter = std::stoull(std::string(tail.substr(1)));
  return order;
}

// A dangling link counts as present, because a rename onto its name would replace it. A lookup
// that fails counts as absent, which also lets the search for a free name end.
bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

common::Result<std::optional<std::string>, IngestionError> backup_before_overwrite(const fs::path& path) {
  if (!exists_following_links(path)) return std::optional<std::string>{};

  const std::string base = common::utf8_lossy(path.string()) + kBackupMarker + common::local_compact_now();
  std::string candidate = base;
  for (std::uint64_t counter = 1; exists_no_follow(candidate); ++counter)
    candidate = base + "-" + std::to_string(counter);

  if (::rename(path.c_str(), candidate.c_str()) != 0)
    return common::Err(IngestionError::document_extraction(
        path.string(), std::string("Failed to back up existing file before overwrite: ") + std::strerror(errno)));

  prune_old_backups(path, candidate);
  return std::optional<std::string>(candidate);
}

void prune_old_backups(const fs::path& path, const fs::path& new_copy) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  // Copies are named from the lossy UTF-8 form of the path, so a name that is not valid UTF-8
  // would not match its own copies by prefix.
  if (parent.empty() || name.empty() || !common::is_valid_utf8(name)) return;
  const std::string prefix = name + kBackupMarker;

  std::vector<std::pair<CopyOrder, fs::path>> copies;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix) || !common::is_valid_utf8(entry)) continue;
    if (it->path().filename() == new_copy.filename()) continue;
    if (auto order = copy_order(std::string_view(entry).substr(prefix.size())))
      copies.emplace_back(std::move(*order), it->path());
  }
  // The new copy is one of the five kept.
  if (copies.size() < kBackupsKept) return;
  std::sort(copies.begin(), copies.end());
  // The new copy is not in the list, so four others may stay: with seven listed, 7 - 4 = 3 are
  // removed from the oldest end.
  const std::size_t excess = copies.size() - (kBackupsKept - 1);
  for (std::size_t idx = 0; idx < excess; ++idx) ::unlink(copies[idx].second.c_str());
}

bool restore_backup(const std::string& backup_path, const fs::path& path) {
  return ::rename(backup_path.c_str(), path.c_str()) == 0;
}

namespace {

struct OwnWrites {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> digests;
};

OwnWrites& own_writes() {
  // Never deleted, so a thread still running while the process exits can use it.
  static OwnWrites* const writes = new OwnWrites;
  return *writes;
}

// Works on the text alone: "a/./b" and "a/b" share a key, a link and its target do not.
std::string own_key(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

void note_own_write(const fs::path& path, std::string_view bytes) {
  std::string digest = db::agent_token_hash(bytes);
  OwnWrites& writes = own_writes();
  std::lock_guard lock(writes.mutex);
  writes.digests[own_key(path)] = std::move(digest);
}

bool edited_since_own_write(const fs::path& path, bool unnoted) {
  std::optional<std::string> noted;
  {
    OwnWrites& writes = own_writes();
    std::lock_guard lock(writes.mutex);
    // Copied out so that the lock is not held while the file is read and hashed.
    if (auto it = writes.digests.find(own_key(path)); it != writes.digests.end()) noted = it->second;
  }
  auto current = read_whole_file(path);
  if (!current) return false;
  if (!noted) return unnoted;
  return db::agent_token_hash(*current) != *noted;
}

common::Result<bool, std::string> write_own_file(const fs::path& path, std::string_view bytes) {
  if (auto current = read_whole_file(path); current && *current == bytes) {
    // Noted although nothing is written: an equal file left by an earlier run gets its digest
    // here, so a later edit of it is recognised.
    note_own_write(path, bytes);
    return false;
  }
  std::optional<std::string> set_aside;
  if (edited_since_own_write(path, false)) {
    auto moved = backup_before_overwrite(path);
    if (!moved) return common::Err(moved.error().display());
    set_aside = *moved;
  }
  if (auto written = platform::replace_file_atomically(path, bytes); !written) {
    if (set_aside) restore_backup(*set_aside, path);
    return common::Err(written.error());
  }
  // Noted only after success; a failed write keeps the old digest, so an edit that was moved back
  // still counts as one.
  note_own_write(path, bytes);
  return true;
}

}  // namespace ingestion
