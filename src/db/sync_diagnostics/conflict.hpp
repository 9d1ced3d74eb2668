// The conflict record of a records merge with a paired device: which record
// (a fact or a job posting), the keys in which the two versions differ, which
// side won and whether the peer's version was written here. A merge's list
// keeps the first kMaxConflicts records; its counters count them all.
// Pure; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace db::sync_diagnostics {

inline constexpr std::size_t kMaxConflicts = 10;

struct SyncConflict {
  std::string kind;  // "fact" or "posting"
  std::string id;
  std::vector<std::string> differing;
  std::string winner;  // "peer" or "this device"
  bool applied = false;

  // {kind, id, differing, winner, applied}.
  common::Json to_json() const;
};

common::Json to_json(const std::vector<SyncConflict>& conflicts);

// Appends while the list holds fewer than kMaxConflicts records.
void push_conflict(std::vector<SyncConflict>& list, SyncConflict conflict);

// Equality of JSON values as both devices judge it: object key order does
// not matter, and an integer never equals a floating-point number (1 and
// 1.0 differ), so a value that changed type counts as changed.
bool same_value(const common::Json& a, const common::Json& b);

// The top-level keys whose values differ (a missing key counts as null), in
// byte order; a differing "fields" object is reported per sub-key as
// "fields.{key}". Non-objects give "(value)" when unequal.
std::vector<std::string> differing_keys(const common::Json& local, const common::Json& peer);

// How two lists of a posting's linked documents differ, by relative_path:
// "documents (N only here)", "documents (N only on peer)", the distinct
// "documents.{key}" of shared paths, or "documents (order only)".
std::vector<std::string> documents_difference(const common::Json& local, const common::Json& peer);

// "{kind} {id} differs in [{keys}]; {winner} wins[ (peer's version written here)]".
std::string describe(const SyncConflict& conflict);

}  // namespace db::sync_diagnostics
