// Writes the watcher makes on the user's behalf that must not be lost: a
// change to the sync manifest, the purge of a removed file's records. One
// that fails is kept and tried again, on a thread of its own, after 1 s and
// then at growing intervals (at most 10 s) until it lands; a later write
// with the same key replaces the one waiting (the last change of a path is
// the one that counts). Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ingestion {

using RetriedWrite = std::function<common::Result<void, std::string>()>;

// Tries `write` now; when it fails, prints "{what} failed: {error}; trying
// again" and keeps it under `key` for the retries. A success removes any
// write waiting under the key. `changes` is how many of the user's changes
// the write records (a group of deletions records many).
void write_until_it_lands(const std::string& key, const std::string& what, RetriedWrite write,
                          std::size_t changes = 1);

// Keeps `write`, which has just failed with `error`, under `key` for the
// retries without trying it again now (a write that waited for the
// database as long again would fail alike), and says so as above.
void keep_for_retries(const std::string& key, const std::string& what, const std::string& error,
                      RetriedWrite write, std::size_t changes = 1);

// Ends the retry thread (if one runs) and joins it; what waits stays
// waiting, tried again after the next failure. A write in hand that does not
// return within `limit` (a database that does not answer) is left to finish
// on its own thread, which ends after it; the console says which write it
// is, and false is returned.
bool end_retries(std::chrono::milliseconds limit = std::chrono::seconds(10));

// How many writes whose key starts with `prefix` wait for a retry.
std::size_t writes_waiting_for_retry(std::string_view prefix = {});

// The sync-manifest changes of the watcher not recorded yet (the changes
// of the writes waiting): what get_sync_status reports.
std::size_t unrecorded_manifest_changes();

// Key prefixes of the watcher's writes.
inline constexpr std::string_view kManifestWriteKey = "manifest:";
inline constexpr std::string_view kPurgeWriteKey = "purge:";

}  // namespace ingestion
