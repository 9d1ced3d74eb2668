// The local content-addressed blob store of device sync, in one folder:
//   blobs.db    index (SQLite, encrypted with the database key, as it names
//               the user's files): blobs held in the store, files added in place;
//               its commits do not wait for the disk, as a row lost to a power
//               cut only makes a blob be found (or fetched) again
//   data/<hex>  content of blobs fetched from peers (verified, complete)
//   partial/<hex>.part  an unfinished download, resumed by the next one
//
// A blob "added in place" stays in the user's file: the index keeps its
// path, size and modification time, and the blob counts as held only while
// the file still has both (a file edited since is no longer that blob).
// A download counts as complete only once the whole content has hashed to
// the requested hash; a failed or cancelled download keeps its partial file
// and the next download of the same hash continues from its end (a partial
// that turns out wrong is discarded and fetched again from the start).
// A complete blob leaves the store when it is moved into the vault (a file
// received is kept once, in the vault) or when a clean-up finds that no
// manifest names it any more.
//
// Thread-safe; one Store per folder and process. Every call blocks (disk and,
// for download, the network); the error texts name what failed.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/sqlite.hpp"
#include "device_sync/blobs/hash.hpp"
#include "device_sync/transport/cancel.hpp"
#include "device_sync/transport/endpoint.hpp"

namespace device_sync::blobs {

enum class Status { Absent, Partial, Complete };

// How export treats a file already at the destination. Neither follows a
// symbolic link at the destination's last component.
enum class ExportMode {
  CreateNew,  // fail when anything exists at the path
  Replace,    // truncate and overwrite a regular file
};

struct DownloadOptions {
  transport::CancellationToken cancel;  // checked between pieces; the partial is kept
  // Called after each piece written: bytes held so far, blob size.
  std::function<void(std::uint64_t have, std::uint64_t size)> progress;
};

// Where a complete blob's bytes can be read (for serving and export).
struct BlobSource {
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool in_place = false;  // a user's file, which may change under us
};

class Store {
 public:
  // Creates the folder's index (and subfolders) when missing; `key` is the
  // database key (64 hex digits). An index that does not read with it (a
  // plain one of an older version) is rebuilt empty; any other failure to
  // open it (busy, disk full, I/O) fails and leaves it as it is.
  static common::Result<std::shared_ptr<Store>, std::string> open(const std::filesystem::path& folder,
                                                                  const std::string& key);

  const std::filesystem::path& folder() const { return folder_; }

  Status status(const Hash& hash);
  // Hashes the file and records it as held in place; returns its hash. Fails
  // when the file changes while it is read.
  common::Result<Hash, std::string> add_in_place(const std::filesystem::path& file);
  // The same without reading the file when it still has the size and
  // modification second at which the caller last hashed it to `hash` (the
  // sync manifest's record): a burst of new files is offered without being
  // read a second time. A file changed within that second and kept its size
  // is offered under its old hash, and a fetching side's check refuses it.
  common::Result<Hash, std::string> add_in_place_as(const std::filesystem::path& file, const Hash& hash,
                                                    std::uint64_t size, std::int64_t mtime_seconds);
  // Copies a complete blob to `path` (absolute; its folder must exist). The
  // written file holds exactly the blob's bytes: a copy from an in-place file
  // that no longer hashes right is removed and the export fails.
  common::Result<void, std::string> export_to(const Hash& hash, const std::filesystem::path& path,
                                              ExportMode mode = ExportMode::CreateNew);
  // Fetches the blob from that one peer over the blob protocol (kBlobsAlpn)
  // unless it is already complete here. Downloads of one hash run one at a
  // time; a second waits and then finds the blob complete.
  common::Result<void, std::string> download(transport::Endpoint& endpoint, const transport::PeerAddr& peer,
                                             const Hash& hash, const DownloadOptions& options = {});
  // The same over a connection to the peer's blob protocol that the caller
  // holds (and closes): several downloads may share it, each on a stream of
  // its own, instead of a dial per blob.
  common::Result<void, std::string> download_over(transport::Connection& conn, const Hash& hash,
                                                  const DownloadOptions& options = {});
  // The same from whichever of several peers that may hold the blob sends
  // the bytes after the partial download first (a resumed large file from a
  // device on a fast link rather than the one on a slow link): all are asked
  // at once and the others are closed once one has delivered a first part.
  // With one source, download().
  common::Result<void, std::string> download_fastest(transport::Endpoint& endpoint,
                                                     const std::vector<transport::PeerAddr>& sources,
                                                     const Hash& hash, const DownloadOptions& options = {});

  // Moves a complete blob fetched from a peer to `path` (absolute; nothing
  // may be there) and forgets it here; a blob held only in place, or one on
  // another file system, is copied as export_to does (the fetched copy then
  // removed).
  common::Result<void, std::string> move_to(const Hash& hash, const std::filesystem::path& path);
  // Removes the fetched blobs, unfinished downloads and in-place records
  // whose hash (hex) is not in `keep`; returns how many blobs went. With
  // `untouched_before`, a fetched blob or unfinished download goes only when
  // its file was last written before then (one still being fetched is not).
  std::uint64_t remove_all_but(const std::set<std::string>& keep,
                               std::optional<std::filesystem::file_time_type> untouched_before = std::nullopt);

  // While a WriteBatch lives, the index's writes go into one transaction,
  // committed when the last batch that overlaps it ends: a manifest that
  // offers a thousand new files, or a pass that moves a thousand received
  // ones into the vault, costs one commit instead of one or two a file.
  // Reads on the store see the batch's writes; a crash loses at most what
  // the index can learn again (a blob found or fetched once more).
  class WriteBatch {
   public:
    explicit WriteBatch(Store& store);
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

   private:
    Store& store_;
  };

  // A readable source of a complete blob, or none.
  std::optional<BlobSource> source(const Hash& hash);
  std::filesystem::path partial_path(const Hash& hash) const;

 private:
  explicit Store(std::filesystem::path folder, db::Connection index)
      : folder_(std::move(folder)), index_(std::move(index)) {}
  std::filesystem::path data_path(const Hash& hash) const;
  common::Result<void, std::string> record_complete(const Hash& hash, std::uint64_t size);
  // The fetch itself, with the hash's download lock held and the blob not here.
  common::Result<void, std::string> fetch_locked(transport::Connection& conn, const Hash& hash,
                                                 const DownloadOptions& options);
  common::Result<void, std::string> record_in_place(const std::filesystem::path& path, const Hash& hash,
                                                    std::uint64_t size, std::int64_t mtime_ns);
  // The verified partial file `fd` made the blob: into data/, recorded.
  common::Result<void, std::string> store_complete(int fd, const Hash& hash, std::uint64_t size);
  std::shared_ptr<std::mutex> download_lock(const Hash& hash);

  std::filesystem::path folder_;
  std::mutex index_mutex_;
  db::Connection index_;
  int batches_ = 0;  // WriteBatch objects alive, under index_mutex_
  std::mutex locks_mutex_;
  std::map<Hash, std::weak_ptr<std::mutex>> download_locks_;
};

}  // namespace device_sync::blobs
