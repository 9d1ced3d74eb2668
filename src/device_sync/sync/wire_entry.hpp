// One manifest record on the wire and the manifest message, a JSON array of
// them in the serving device's path order, tombstones included:
//   {"relative_path":"a/b.md","content_hash":"<64 hex>","deleted":false,"timestamp":1700000000}
// then, when the serving device has synced the file with the asking one,
// "synced":"<64 hex>", the hash both held then (as the server recorded it).
// Keys are written in that order without whitespace. When reading, the first
// four keys are required, a key given twice is refused, other keys are
// ignored, and only whitespace may follow the array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace device_sync::sync {

struct WireEntry {
  std::string relative_path;
  std::string content_hash;  // for a tombstone, the last content's hash
  bool deleted = false;
  std::int64_t timestamp = 0;  // Unix seconds: the file's mtime, or the deletion time
  std::string synced_hash = {};  // "synced": "" when the server recorded none
  bool operator==(const WireEntry&) const = default;
};

// A manifest row (db::list_sync_manifest_entries) as a wire entry; none when
// its path or hash is not a string or its mtime not a 64-bit integer.
std::optional<WireEntry> row_to_wire_entry(const common::Json& row);

std::string serialize_manifest(const std::vector<WireEntry>& entries);
common::Result<std::vector<WireEntry>, std::string> parse_manifest(std::string_view text);

}  // namespace device_sync::sync
