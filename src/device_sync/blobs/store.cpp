/*
 * Keeps an encrypted SQLite index beside the blob files and answers from both together: a row
 * counts only while the file it points to still matches on disk. source() makes that check, and
 * status(), export_to() and move_to() all start from it. Index access goes through index_mutex_,
 * which is not recursive, so a method that takes it must not be called with it held; move_to()
 * therefore calls source() and export_to() first and locks afterwards. Lost or failed index writes
 * are mostly tolerated, because stale rows are filtered out on the next lookup.
 */
#include "device_sync/blobs/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/log.hpp"
#include "db/crypto.hpp"
#include "device_sync/blobs/file_io.hpp"

namespace device_sync::blobs {

namespace fs = std::filesystem;

namespace {

// The key (hash, path) lets several files with the same content each have a row, so the blob stays
// available when one of them is edited. The index on path serves record_in_place, which deletes by
// path. The statements can run on each open because they create only what is missing.
constexpr const char* kIndexSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA busy_timeout = 5000;
CREATE TABLE IF NOT EXISTS blobs (
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blob_sources (
  hash TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  PRIMARY KEY (hash, path)
);
CREATE INDEX IF NOT EXISTS idx_blob_sources_path ON blob_sources (path);
)sql";

// Identifies a file's state cheaply; two equal stamps are taken to mean unchanged content, without
// reading the file.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp& other) const { return size == other.size && mtime_ns == other.mtime_ns; }
};

// stat follows symbolic links, so a link to a regular file gets the stamp of its target. Folders,
// devices and missing paths give none. Seconds and nanoseconds are joined into one number: 2 s and
// 5 ns become 2'000'000'005.
std::optional<FileStamp> regular_file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string sql_error(const db::SqlError& e) { return "blob index: " + e.message; }

// The key has to be set before the schema batch, the first step that reads the file's content. A
// wrong key therefore shows up as an error of the batch, whose code open() uses to decide whether
// to start afresh.
common::Result<db::Connection, db::SqlError> open_index(const fs::path& file, const std::string& key) {
  auto conn = db::Connection::open(file.string());
  if (!conn) return common::Err(conn.error());
  if (auto keyed = db::crypto::run_pragma(*conn, "PRAGMA key = " + db::crypto::raw_key_literal(key)); !keyed)
    return common::Err(keyed.error());
  if (auto r = conn->execute_batch(kIndexSchema); !r) return common::Err(r.error());
  return std::move(*conn);
}

// SQLite's primary result code for a file that does not read as a database.
constexpr int kNotADatabase = 26;

// An index that does not read with this key (a plain one of an older
// version, or one made with another key) may be started afresh. A busy,
// full or failing disk is no such case: the index is kept and the error
// reported, since the blobs it lists would otherwise be lost to the store.
bool index_is_replaceable(const db::SqlError& error) { return error.code == kNotADatabase; }

}  // namespace

common::Result<std::shared_ptr<Store>, std::string> Store::open(const fs::path& folder, const std::string& key) {
  std::error_code ec;
  fs::create_directories(folder / "data", ec);
  if (!ec) fs::create_directories(folder / "partial", ec);
  if (ec) return common::Err(ec.message());
  const fs::path file = folder / "blobs.db";
  auto conn = open_index(file, key);
  if (!conn) {
    if (!index_is_replaceable(conn.error())) return common::Err(sql_error(conn.error()));
    // Not readable with this key: it holds nothing the store cannot find again.
    const std::string reason = conn.error().message;
    // The side files belong to the old database; left behind, they could be applied to the new one
    // created under the same name.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix, ec);
    conn = open_index(file, key);
    if (!conn) return common::Err(sql_error(conn.error()));
    common::log_info("device sync: rebuilt the blob index {} ({}); blobs are found again as they are asked for",
                     file.string(), reason);
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Store>(new Store(folder, std::move(*conn)));
}

namespace {

// Tells the store's own files from anything else lying in its folders; capitals are refused.
bool is_hex_name(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// The mutex is held only while the count changes, not for the batch's lifetime, so writes of other
// threads meanwhile join the same transaction. With two overlapping batches the count goes 0, 1, 2
// and only the first step runs BEGIN. Should BEGIN fail, each write simply commits on its own.
Store::WriteBatch::WriteBatch(Store& store) : store_(store) {
  std::lock_guard lock(store_.index_mutex_);
  if (store_.batches_++ == 0) (void)store_.index_.execute_batch("BEGIN");
}

// Going from 2 to 1 returns early; going from 1 to 0 commits. Must not run with index_mutex_ held
// by the same thread, or it deadlocks.
Store::WriteBatch::~WriteBatch() {
  std::lock_guard lock(store_.index_mutex_);
  if (--store_.batches_ > 0) return;
  // A commit that fails leaves no transaction open behind it: the rows it
  // held are ones the index learns again.
  if (!store_.index_.execute_batch("COMMIT")) (void)store_.index_.execute_batch("ROLLBACK");
}

// Three ways out: an in-place blob is copied and its record kept, a fetched one is renamed, and
// across file systems (EXDEV) it is copied and then unlinked. RENAME_NOREPLACE makes an existing
// destination an error in the kernel itself, with no gap between a check and the move.
common::Result<void, std::string> Store::move_to(const Hash& hash, const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return common::Err("export path must be absolute: " + path.string());
  const auto src = source(hash);
  if (!src) return common::Err("blob " + hash.to_hex() + " is not complete in the store");
  if (src->in_place) return export_to(hash, path, ExportMode::CreateNew);
  if (::renameat2(AT_FDCWD, src->path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EXDEV) return common::Err("moving blob to " + path.string() + ": " + errno_text());
    // Returns on failure before the unlink below, so the store's copy goes only once the new one
    // is complete and flushed.
    TRY(export_to(hash, path, ExportMode::CreateNew));
    ::unlink(src->path.c_str());
  } else {
    // Fetched blobs are private to the store; in the vault it is a user's file.
    (void)::fchmodat(AT_FDCWD, path.c_str(), 0644, 0);
  }
  // The result of the delete can be ignored: a leftover row points to a data file that is gone,
  // and source() passes over it.
  std::lock_guard lock(index_mutex_);
  (void)index_.execute("DELETE FROM blobs WHERE hash = ?", hash.to_hex());
  return {};
}

// Works in two passes, files first and then index rows, under one lock so that no lookup sees the
// state between them. Names are compared as exact strings, so `keep` needs lowercase hex.
std::uint64_t Store::remove_all_but(const std::set<std::string>& keep,
                                    std::optional<fs::file_time_type> untouched_before) {
  std::uint64_t removed = 0;
  std::lock_guard lock(index_mutex_);
  for (const char* sub : {"data", "partial"}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder_ / sub, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // A partial is judged by its hash alone: the 69 characters of "<hex>.part" are cut to 64.
      if (std::string_view(sub) == "partial" && name.ends_with(".part")) name.resize(name.size() - 5);
      if (!is_hex_name(name) || keep.count(name)) continue;
      if (untouched_before) {
        std::error_code stamp_ec;
        const auto written = fs::last_write_time(it->path(), stamp_ec);
        // A file whose time cannot be read is kept, as it might be one still being written.
        if (stamp_ec || written >= *untouched_before) continue;
      }
      std::error_code gone;
      // Unfinished downloads are removed too but not counted, since they were never whole blobs.
      if (fs::remove(it->path(), gone) && std::string_view(sub) == "data") ++removed;
    }
  }
  // The hashes are collected first and deleted afterwards, so the tables do not change under the
  // running SELECT.
  std::vector<std::string> forget;
  if (auto stmt = index_.prepare("SELECT hash FROM blobs UNION SELECT hash FROM blob_sources")) {
    while (stmt->step().value_or(false))
      if (auto hex = stmt->text(0); hex && !keep.count(*hex)) forget.push_back(*hex);
  }
  for (const auto& hex : forget) {
    // A fetched blob whose file stays keeps its row.
    std::error_code ec;
    // Without a cutoff the row always goes; with one, only when the data file is gone. In-place
    // rows are dropped whatever the cutoff, and the user's files are not touched.
    if (!untouched_before || !fs::exists(folder_ / "data" / hex, ec))
      (void)index_.execute("DELETE FROM blobs WHERE hash = ?", hex);
    (void)index_.execute("DELETE FROM blob_sources WHERE hash = ?", hex);
  }
  return removed;
}

fs::path Store::data_path(const Hash& hash) const { return folder_ / "data" / hash.to_hex(); }

fs::path Store::partial_path(const Hash& hash) const { return folder_ / "partial" / (hash.to_hex() + ".part"); }

// Prefers the store's own copy, which users do not edit, over in-place files. The in-place rows
// are tried until one matches; rows found stale on the way are deleted, so this lookup may write
// to the index.
std::optional<BlobSource> Store::source(const Hash& hash) {
  const std::string hex = hash.to_hex();
  std::lock_guard lock(index_mutex_);
  {
    auto stmt = index_.prepare("SELECT size FROM blobs WHERE hash = ?");
    if (stmt && stmt->bind(1, hex) && stmt->step().value_or(false)) {
      // A missing size becomes -1 and, cast, the largest 64-bit number, which no file can have, so
      // such a row never matches.
      const auto size = static_cast<std::uint64_t>(stmt->int64(0).value_or(-1));
      const auto stamp = regular_file_stamp(data_path(hash));
      if (stamp && stamp->size == size) return BlobSource{data_path(hash), size, false};
    }
  }
  auto stmt = index_.prepare("SELECT path, size, mtime_ns FROM blob_sources WHERE hash = ?");
  if (!stmt || !stmt->bind(1, hex)) return std::nullopt;
  std::vector<std::string> stale;
  std::optional<BlobSource> found;
  while (!found && stmt->step().value_or(false)) {
    const std::string path = stmt->text(0).value_or("");
    const FileStamp recorded{static_cast<std::uint64_t>(stmt->int64(1).value_or(-1)), stmt->int64(2).value_or(-1)};
    // A missing file yields an empty optional, which is unequal to any recorded stamp and so
    // counts as stale.
    if (regular_file_stamp(path) == recorded)
      found = BlobSource{path, recorded.size, true};
    else
      stale.push_back(path);
  }
  // Lets go of the SELECT before the deletes below change the table it reads.
  stmt = db::Statement();
  // A file edited or removed since it was added no longer holds this blob.
  for (const auto& path : stale) (void)index_.execute("DELETE FROM blob_sources WHERE hash = ? AND path = ?", hex, path);
  return found;
}

// Goes through source(), so a blob whose file was edited is reported as Partial or Absent even
// though its row was still there.
Status Store::status(const Hash& hash) {
  if (source(hash)) return Status::Complete;
  std::error_code ec;
  return fs::exists(partial_path(hash), ec) ? Status::Partial : Status::Absent;
}

// The stamp is taken before and after hashing; only if both agree does the hash belong to the
// recorded size and time. A file removed meanwhile fails the same comparison.
common::Result<Hash, std::string> Store::add_in_place(const fs::path& file) {
  std::error_code ec;
  const fs::path path = fs::absolute(file, ec);
  if (ec) return common::Err(ec.message());
  const auto before = regular_file_stamp(path);
  if (!before) return common::Err(path.string() + " is not a readable regular file");
  auto hash = hash_file(path);
  if (!hash) return common::Err("reading " + path.string() + ": " + hash.error());
  if (regular_file_stamp(path) != before) return common::Err(path.string() + " changed while it was being added");
  TRY(record_in_place(path, *hash, before->size, before->mtime_ns));
  return *hash;
}

common::Result<Hash, std::string> Store::add_in_place_as(const fs::path& file, const Hash& hash, std::uint64_t size,
                                                         std::int64_t mtime_seconds) {
  std::error_code ec;
  const fs::path path = fs::absolute(file, ec);
  if (ec) return common::Err(ec.message());
  const auto now = regular_file_stamp(path);
  // The caller knows whole seconds only, so the nanoseconds are cut off: 1'700'000'000'250'000'000
  // compares as 1'700'000'000. Any mismatch falls back to reading the file, and the returned hash
  // may then differ from the one passed in.
  if (!now || now->size != size || now->mtime_ns / 1'000'000'000 != mtime_seconds) return add_in_place(file);
  // Records the full nanosecond stamp just read, not the caller's second, because source()
  // compares exactly.
  TRY(record_in_place(path, hash, now->size, now->mtime_ns));
  return hash;
}

// Leaves a path with one hash at most: rows with other hashes go first, then the row for this one
// is written or refreshed with the new stamp.
common::Result<void, std::string> Store::record_in_place(const fs::path& path, const Hash& hash, std::uint64_t size,
                                                         std::int64_t mtime_ns) {
  const std::string hex = hash.to_hex();
  std::lock_guard lock(index_mutex_);
  // The path holds this content now, whatever it held before.
  if (auto r = index_.execute("DELETE FROM blob_sources WHERE path = ? AND hash <> ?", path.string(), hex); !r)
    return common::Err(sql_error(r.error()));
  if (auto r = index_.execute("INSERT OR REPLACE INTO blob_sources (hash, path, size, mtime_ns) VALUES (?, ?, ?, ?)",
                              hex, path.string(), static_cast<std::int64_t>(size), mtime_ns);
      !r)
    return common::Err(sql_error(r.error()));
  return {};
}

// Replaces an existing row, so a blob fetched again after its file vanished is recorded anew
// instead of failing on the primary key.
common::Result<void, std::string> Store::record_complete(const Hash& hash, std::uint64_t size) {
  std::lock_guard lock(index_mutex_);
  if (auto r = index_.execute("INSERT OR REPLACE INTO blobs (hash, size, added_at) VALUES (?, ?, ?)", hash.to_hex(),
                              static_cast<std::int64_t>(size), static_cast<std::int64_t>(std::time(nullptr)));
      !r)
    return common::Err(sql_error(r.error()));
  return {};
}

common::Result<void, std::string> Store::export_to(const Hash& hash, const fs::path& path, ExportMode mode) {
  if (path.empty() || !path.is_absolute()) return common::Err("export path must be absolute: " + path.string());
  const auto src = source(hash);
  if (!src) return common::Err("blob " + hash.to_hex() + " is not complete in the store");
  UniqueFd in(::open(src->path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return common::Err("reading " + src->path.string() + ": " + errno_text());
  // With CreateNew, O_EXCL fails on anything already there; with Replace, O_TRUNC empties the file
  // at once, so its earlier content is gone even if the copy fails later.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == ExportMode::CreateNew ? O_EXCL : O_TRUNC);
  UniqueFd out(::open(path.c_str(), flags, 0644));
  if (!out) return common::Err("creating " + path.string() + ": " + errno_text());
  auto fail = [&](std::string why) -> common::Result<void, std::string> {
    out.reset();
    ::unlink(path.c_str());
    return common::Err(std::move(why));
  };
  struct stat st {};
  // Asks about the opened descriptor, not the path, which could have come to name something else
  // since the open.
  if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  Hasher hasher;
  std::vector<char> buf(1 << 20);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = read_some(in.get(), buf.data(), buf.size());
    if (!n) return fail("reading " + src->path.string() + ": " + n.error());
    if (*n == 0) break;
    // Only in-place files are hashed again; a fetched blob was verified before it entered data/,
    // so its size is enough.
    if (src->in_place) hasher.update(buf.data(), *n);
    if (auto w = write_all(out.get(), buf.data(), *n); !w) return fail("writing " + path.string() + ": " + w.error());
    copied += *n;
  }
  // An in-place file may have changed after it was added; the copy must be
  // the blob or nothing.
  if (copied != src->size || (src->in_place && !(hasher.finalize() == hash)))
    return fail(src->path.string() + " no longer holds blob " + hash.to_hex());
  // Success is reported only after the bytes are on disk, since move_to() deletes the store's copy
  // right after.
  if (::fdatasync(out.get()) != 0) return fail("writing " + path.string() + ": " + errno_text());
  return {};
}

// Returns one mutex per hash, shared by those who ask for it while somebody still holds it. The
// map keeps only weak pointers, so a mutex dies with its last user. The caller must keep the
// returned pointer for as long as the lock is held.
std::shared_ptr<std::mutex> Store::download_lock(const Hash& hash) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = download_locks_[hash];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Sweeps out entries of finished downloads so the map does not grow; the entry just handed out
  // survives, as `m` still owns it.
  for (auto it = download_locks_.begin(); it != download_locks_.end();)
    it = it->second.expired() ? download_locks_.erase(it) : std::next(it);
  return m;
}

}  // namespace device_sync::blobs
