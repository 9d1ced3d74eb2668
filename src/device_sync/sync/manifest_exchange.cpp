/*
 * Serves and fetches the list of a device's files that a sync pass works from. On the serving side
 * an accepted connection is checked for pairing, the manifest rows are read, each live row's file
 * is offered to the blob store, and the rows go back as one JSON frame. A file whose content no
 * longer matches its row gets the row rewritten, and the new hash is what the peer sees. The same
 * registration step also runs on demand, when a blob is asked for by hash. The fetching side opens
 * one stream, checks the announced length against a cap and parses the payload.
 */
#include "device_sync/sync/manifest_exchange.hpp"

#include <sys/stat.h>

#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "db/sync_manifest.hpp"
#include "db/vault_files.hpp"
#include "device_sync/manifest/keys.hpp"
#include "device_sync/pull/frame.hpp"
#include "device_sync/service.hpp"
#include "device_sync/sync/file_paths.hpp"
#include "device_sync/trace.hpp"

namespace device_sync::sync {

namespace fs = std::filesystem;

// Every failure here ends in an empty result, so the caller goes on with the recorded hash and one
// unreadable file does not stop the whole manifest.
std::optional<std::string> ensure_blob_registered(const std::string& db_path, const fs::path& watch_root,
                                                  const std::string& relative_path, const std::string& content_hash,
                                                  blobs::Store& store, const std::optional<RecordedStamp>& recorded) {
  // A blob the store already holds whole ends the work here, before the disk is touched.
  const auto recorded_hash = blobs::parse_hash(content_hash);
  if (recorded_hash && store.status(*recorded_hash) == blobs::Status::Complete) return std::nullopt;
  // Only a regular file inside the vault is offered: a file replaced by a
  // link since it was scanned would otherwise hand its target to the peer.
  auto joined = safe_join_relative_path(watch_root, relative_path);
  if (!joined) return std::nullopt;
  std::error_code ec;
  const fs::path path = fs::absolute(*joined, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The shortcut needs both a stamp and a hash that parses. Without either, the store works out
  // the hash itself, and the comparison below can then find the row stale.
  auto added = recorded && recorded_hash
                   ? store.add_in_place_as(path, *recorded_hash, recorded->size, recorded->mtime)
                   : store.add_in_place(path);
  if (!added) return std::nullopt;
  const std::string disk_hash = added->to_hex();
  if (disk_hash == content_hash) return std::nullopt;
  common::log_error("sync_manifest hash for {} was stale (db had {}, disk has {}) -- self-healing the record",
                    relative_path, content_hash, disk_hash);
  // Size and time are taken again after the file was added, to go with the new hash. If the file
  // has vanished by now the row stays as it was, but the new hash is still returned.
  if (::lstat(path.c_str(), &st) == 0)
    (void)db::upsert_sync_manifest_entry(db_path, relative_path, disk_hash, st.st_size, manifest::unix_mtime(st));
  return disk_hash;
}

namespace {

std::optional<RecordedStamp> recorded_stamp(const common::Json& row, std::int64_t mtime) {
  // A missing, non-integer or negative size gives no stamp, which sends the file down the path
  // without a recorded hash.
  if (const auto size = row.find("size"); size != row.end() && size->is_number_integer() && *size >= 0)
    return RecordedStamp{size->get<std::uint64_t>(), mtime};
  return std::nullopt;
}

}  // namespace

blobs::BlobsProtocol::FindMissing vault_blob_finder(const std::string& db_path, std::shared_ptr<blobs::Store> store) {
  // The callback keeps its own copy of the database path and a share of the store, so it can
  // outlive the caller. The vault root is looked up anew on each call.
  return [db_path, store = std::move(store)](const blobs::Hash& hash) {
    auto root = primary_watch_root(db_path);
    if (!root) return;
    const std::string hex = hash.to_hex();
    auto rows = db::list_live_sync_manifest_entries_with_hash(db_path, hex);
    if (!rows) return;
    for (const auto& row : *rows) {
      auto entry = row_to_wire_entry(row);
      if (!entry) continue;
      if (auto joined = safe_join_relative_path(*root, entry->relative_path);
          !joined || db::is_installation_file(joined->native(), db_path))
        continue;
      (void)ensure_blob_registered(db_path, *root, entry->relative_path, hex, *store,
                                   recorded_stamp(row, entry->timestamp));
      // The store is asked instead of the return value, which is empty both on success and on
      // failure. If this row's file has changed or gone, the next row with the same hash gets its
      // turn.
      if (store->status(hash) == blobs::Status::Complete) return;
    }
  };
}

common::Result<void, std::string> handle_manifest_request(transport::Connection conn,
                                                          const std::shared_ptr<blobs::Store>& store,
                                                          const fs::path& watch_root, const std::string& db_path) {
  const std::string peer = conn.remote_id();
  auto paired = db::is_device_paired(db_path, peer);
  // A failed lookup counts as unpaired, so a database error refuses the peer.
  if (!paired || !*paired) {
    conn.close(1, "not a paired device");
    return common::Err("rejected device-sync manifest request from unpaired device " + peer);
  }
  learn_peer_address_in_background(db_path, peer);
  auto activity = SyncActivity::start("serve", "documents", peer);

  auto stream = conn.accept_bi();
  if (!stream) return common::Err(stream.error());
  (void)stream->read_to_end(0);  // the request carries nothing
  auto rows = db::list_sync_manifest_entries(db_path, true);
  if (!rows) return common::Err(rows.error().display());
  // What this side last synced with the asker, so a side without its own
  // record can still tell who changed a file since.
  auto synced = db::list_synced_hashes(db_path, peer);
  if (!synced) return common::Err(synced.error().display());
  std::vector<WireEntry> entries;
  entries.reserve(rows->size());
  std::optional<blobs::Store::WriteBatch> registering(std::in_place, *store);
  for (const auto& row : *rows) {
    auto entry = row_to_wire_entry(row);
    if (!entry) continue;
    // A row an older version recorded for one of our own files is never
    // offered: reading that file for the peer would drop our own locks.
    if (auto joined = safe_join_relative_path(watch_root, entry->relative_path);
        joined && db::is_installation_file(joined->native(), db_path))
      continue;
    // Tombstones have no content to register and are listed as they stand.
    if (!entry->deleted) {
      if (auto fresh = ensure_blob_registered(db_path, watch_root, entry->relative_path, entry->content_hash, *store,
                                              recorded_stamp(row, entry->timestamp)))
        entry->content_hash = *fresh;
    }
    if (auto found = synced->find(entry->relative_path); found != synced->end()) entry->synced_hash = found->second;
    entries.push_back(std::move(*entry));
  }
  // Ends the write batch before the reply goes out, so it is no longer open when the peer learns
  // the hashes and starts asking for them.
  registering.reset();
  const std::string json = serialize_manifest(entries);
  if (json.size() > UINT32_MAX) return common::Err(std::string("manifest does not fit one frame"));
  TRY(pull::answer(conn, *stream, json));
  common::log_info("device-sync manifest request from {}: served {} entries", peer.substr(0, 10), entries.size());
  std::move(activity).done();
  return {};
}

common::Result<std::vector<WireEntry>, std::string> fetch_manifest(transport::Connection& conn) {
  auto stream = conn.open_bi();
  if (!stream) return common::Err(stream.error());
  // Finishing comes before reading because the server reads the request to its end before it
  // answers.
  if (auto f = stream->finish(); !f) return common::Err(f.error());
  auto length = stream->read_exact(4);
  if (!length) return common::Err("reading manifest length: " + length.error());
  const auto* b = reinterpret_cast<const unsigned char*>(length->data());
  // Bytes 10 02 00 00 (hex) give 16 + 2 * 256 = 528. Reading them as unsigned keeps values from
  // 0x80 up from turning negative.
  const std::uint32_t n = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                          (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  // A length of exactly 16777216 still passes; 16777217 is refused.
  if (n > kManifestCap)
    return common::Err("manifest payload exceeds the " + std::to_string(kManifestCap) + "-byte cap (announced " +
                       std::to_string(n) + " bytes)");
  auto payload = stream->read_exact(n);
  if (!payload) return common::Err("reading manifest payload: " + payload.error());
  auto entries = parse_manifest(*payload);
  if (!entries) return common::Err(entries.error());
  // Reached only once the payload has parsed; on the earlier error returns the connection is left
  // for the caller to close.
  conn.close(0, "done");
  return entries;
}

std::string SyncProtocol::debug() const {
  return "SyncProtocol { db_path: \"" + db_path_ + "\", watch_root: \"" + watch_root_.string() +
         "\", blobs_client: BlobStore }";
}

// The handler takes over the connection and dereferences the store, so the store given at
// construction must not be null.
common::Result<void, std::string> SyncProtocol::accept(transport::Connection conn) {
  return handle_manifest_request(std::move(conn), blobs_client_, watch_root_, db_path_);
}

}  // namespace device_sync::sync
