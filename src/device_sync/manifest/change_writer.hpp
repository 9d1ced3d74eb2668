// The manifest's single-file changes, written together. The watcher hands
// every changed file to a thread of its own, and a burst (a folder copied in
// or deleted) would otherwise cost one write transaction per file, each
// waiting its turn at the database's write gate behind the indexing. A
// change that comes while another caller is writing joins the next batch;
// one caller writes that batch in one transaction, and every caller still
// gets the outcome of its own change (a batch that fails is written again
// change by change, so one bad change fails alone).
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "db/sync_manifest.hpp"

namespace device_sync::manifest {

struct ManifestChange {
  std::string key;
  std::optional<db::SyncManifestRow> live;  // none: the file is gone
};

// Writes the change; true when a row changed (a live row written, or a live
// row turned into a tombstone), false for the tombstone of a path without a
// live row.
common::Result<bool, std::string> write_manifest_change(const std::string& db_path, ManifestChange change);

}  // namespace device_sync::manifest
