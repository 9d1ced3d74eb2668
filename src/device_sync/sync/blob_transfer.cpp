/*
 * Brings a peer's blobs into the local store and from there onto files in the vault. A pass may
 * first run prefetch_blobs, whose threads share one BlobLink; receive_file then asks for each blob
 * again through download_blob, exports it to a temporary sibling, stamps its time and renames it
 * over the target. download_and_export adds the manifest row and the note to the watcher, while
 * receive_file hands the row back so that a caller can write it in a batch. Errors travel up as
 * text, with the entry's path put in front once the transfer itself has begun.
 */
#include "device_sync/sync/blob_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/log.hpp"
#include "db/sync_manifest.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/manifest/keys.hpp"
#include "ingestion/watcher/watcher.hpp"

namespace device_sync::sync {

namespace fs = std::filesystem;

BlobLink::~BlobLink() { drop(); }

common::Result<transport::Connection, std::string> BlobLink::connection() {
  // Held through the dial, so prefetch threads that arrive together wait for one connection
  // instead of each opening their own.
  std::lock_guard lock(mutex_);
  if (conn_ && !conn_->ended()) return *conn_;
  // A peer that stopped answering is dialled once in the pass, not again
  // for each file left, each waiting the whole dial time; the next pass
  // tries it again.
  if (unanswered_) return common::Err(*unanswered_);
  auto conn = endpoint_->dial(peer_, blobs::kBlobsAlpn);
  if (!conn) {
    // drop() leaves this set, so a failed redial also ends the link's use for the rest of its
    // life.
    unanswered_ = conn.error();
    return common::Err(conn.error());
  }
  conn_ = *conn;
  return *conn;
}

void BlobLink::drop() {
  std::lock_guard lock(mutex_);
  if (conn_) conn_->close(0, "done");
  conn_.reset();
}

common::Result<void, std::string> download_blob(const BlobPeer& from, const blobs::Hash& hash) {
  std::error_code ec;
  // A partial file means an earlier download was cut; only then are other devices worth asking.
  // The peer stays first in the list, and when no other device is known the blob takes the
  // ordinary path below.
  if (from.other_sources && fs::exists(from.store->partial_path(hash), ec)) {
    std::vector<transport::PeerAddr> sources{from.peer};
    for (auto& other : from.other_sources()) sources.push_back(std::move(other));
    if (sources.size() > 1) {
      auto done = from.store->download_fastest(*from.endpoint, sources, hash);
      if (!done) return common::Err("download failed: " + done.error());
      return {};
    }
  }
  if (!from.link) {
    auto done = from.store->download(*from.endpoint, from.peer, hash);
    if (!done) return common::Err("download failed: " + done.error());
    return {};
  }
  // A connection that ended (or lets no more streams open) under one blob
  // is dialled again once before the blob counts as failed.
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = from.link->connection();
    if (!conn) return common::Err("download failed: " + conn.error());
    auto done = from.store->download_over(*conn, hash);
    if (done) return {};
    error = done.error();
    // An error on a connection that still lives and could open a stream concerns the blob itself,
    // so dialling again would not help. Otherwise the link is dropped, also after the second
    // attempt, so the next blob starts on a fresh connection.
    if (!conn->ended() && error.rfind("opening a stream", 0) != 0) break;
    from.link->drop();
  }
  return common::Err("download failed: " + error);
}

void prefetch_blobs(const BlobPeer& from, const std::vector<blobs::Hash>& hashes, std::size_t parallel) {
  if (hashes.empty()) return;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // Never more threads than blobs: 32 asked for with 5 hashes starts 5, and 0 asked for counts as
  // 1.
  const std::size_t count = std::min(parallel == 0 ? 1 : parallel, hashes.size());
  for (std::size_t idx = 0; idx < count; ++idx)
    workers.emplace_back([&] {
      // fetch_add gives each index to exactly one thread. With 5 hashes, the threads that draw 5
      // or more stop.
      for (std::size_t at; (at = next.fetch_add(1)) < hashes.size();) (void)download_blob(from, hashes[at]);
    });
  // The threads hold references to `next`, `hashes` and `from`, so they must all end before this
  // function returns.
  for (auto& worker : workers) worker.join();
}

common::Result<void, std::string> export_blob_to(blobs::Store& store, const blobs::Hash& hash, const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return common::Err(ec.message());
  }
  if (path.empty()) return common::Err(std::string("cannot make an empty path absolute"));
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return common::Err(ec.message());
  // The received copy moves into the vault: it is not kept twice.
  auto exported = store.move_to(hash, absolute);
  if (!exported) return common::Err("export failed: " + exported.error());
  return {};
}

fs::path sync_tmp_path(const fs::path& target) {
  // The sibling shares the target's folder, `a/b.md` giving `a/b.md.vellumark-sync-tmp`, which
  // lets the final rename stay within one directory.
  const std::string name = target.has_filename() ? target.filename().string() + kSyncTmpSuffix : "";
  return target.parent_path() / name;
}

common::Result<void, std::string> replace_file(const fs::path& tmp, const fs::path& target) {
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    // The clean-up has its own error code so that the rename's error survives for the message.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return common::Err("replacing " + target.string() + ": " + ec.message());
  }
  return {};
}

// Only a failed export or rename fails the call; a time that cannot be stamped is logged and the
// content is still put in place. The temporary name is cleared first because the export needs it
// free.
common::Result<void, std::string> export_replacing(blobs::Store& store, const blobs::Hash& hash,
                                                   const fs::path& target, std::int64_t source_mtime) {
  const fs::path tmp = sync_tmp_path(target);
  std::error_code ignored;
  fs::remove(tmp, ignored);  // left by an interrupted run
  if (auto exported = export_blob_to(store, hash, tmp); !exported) {
    fs::remove(tmp, ignored);
    return exported;
  }
  // Stamped before the rename, so the file is final when its name appears.
  if (auto stamped = stamp_source_mtime(tmp, source_mtime); !stamped)
    common::log_error("device-sync: could not restore the edit time of {}: {}", target.string(), stamped.error());
  return replace_file(tmp, target);
}

common::Result<void, std::string> stamp_source_mtime(const fs::path& path, std::int64_t t) {
  if (t <= 0) return {};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // With the clock at 1000, a peer time of 5000 is stamped as 1000 and one of 400 stays 400. A
  // future time would make this copy look newer than later edits when conflicts are settled by
  // timestamp. A clock at or before the epoch gives no bound, so `t` is used as it is.
  const std::int64_t when = now > 0 && now < t ? now : t;
  // The first slot is the access time, left alone; the second is the modification time in whole
  // seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(when), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return common::Err(std::strerror(errno));
  return {};
}

common::Result<db::ReceivedFile, std::string> receive_file(const BlobPeer& from, const fs::path& target,
                                                           const WireEntry& entry) {
  auto hash = blobs::parse_hash(entry.content_hash);
  if (!hash) return common::Err("invalid hash from peer: " + hash.error());
  if (auto got = download_blob(from, *hash); !got) return common::Err(entry.relative_path + ": " + got.error());
  if (auto put = export_replacing(*from.store, *hash, target, entry.timestamp); !put)
    return common::Err(entry.relative_path + ": " + put.error());
  struct stat st {};
  // Size and time are read back from the placed file, not taken from the entry: the stamp may have
  // been lowered to now or have failed, and the row must describe what is on disk.
  if (::lstat(target.c_str(), &st) != 0) return common::Err(std::string(std::strerror(errno)));
  return db::ReceivedFile{entry.relative_path, entry.content_hash, static_cast<std::int64_t>(st.st_size),
                          manifest::unix_mtime(st)};
}

common::Result<void, std::string> download_and_export(const BlobPeer& from, const std::string& db_path,
                                                      const fs::path& target, const WireEntry& entry,
                                                      std::vector<std::string>& downloaded) {
  TRY_ASSIGN(db::ReceivedFile file, receive_file(from, target, entry));
  // When this write fails the file already stands at its target, but it is neither announced to
  // the watcher nor listed in `downloaded`.
  if (auto up = db::upsert_sync_manifest_entry(db_path, file.relative_path, file.content_hash, file.size, file.mtime);
      !up)
    return common::Err(up.error().display());
  // Recorded, and nothing writes it any more: the watcher need not wait for
  // it to go quiet.
  ingestion::note_placed_whole(target.string());
  downloaded.push_back(entry.relative_path);
  return {};
}

}  // namespace device_sync::sync
