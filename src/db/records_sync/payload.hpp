// The records payload paired devices exchange: what a device serves (its
// facts, job postings and provenance marks) and the checked merge of what a
// peer served. The transport frames and carries the bytes; everything
// about their content is decided here.
//
// Wire form (compact JSON, sections in this order, each field required and
// an array):
//   {"facts":{"rows":[...],"tombstones":[...]},
//    "postings":{"postings":[...],"documents":[...],"tombstones":[...]},
//    "provenance":{"rows":[...]}}
// A section missing or null is absent (its merge does not run); other keys
// are ignored. A payload over kMaxPayloadBytes, one that is not JSON, that
// repeats a key anywhere, lacks or mistypes a field, or whose postings
// section is over its limits is refused whole before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/sync_diagnostics/conflict.hpp"

namespace db::records_sync {

inline constexpr std::size_t kMaxPayloadBytes = 16777216;

struct RecordsSyncStats {
  std::uint64_t facts_inserted = 0;
  std::uint64_t facts_updated = 0;
  std::uint64_t facts_deleted = 0;
  std::uint64_t facts_status_changed = 0;
  std::uint64_t fact_conflicts = 0;
  std::uint64_t disputes_created = 0;
  std::uint64_t postings_inserted = 0;
  std::uint64_t postings_updated = 0;
  std::uint64_t postings_deleted = 0;
  std::uint64_t posting_conflicts = 0;
  std::uint64_t provenance_updated = 0;
  std::vector<sync_diagnostics::SyncConflict> conflict_details;  // facts' first, at most 10 in all
  std::uint64_t facts_refused = 0;
  std::vector<std::string> fact_refusals;

  // The twelve keys of the exchange's result in order, then facts_refused
  // and fact_refusals.
  common::Json to_json() const;
};

// The payload this device serves, as compact JSON bytes; paths of posting
// links and provenance marks relative to `root`. A storage failure is its
// display text.
common::Result<std::string, std::string> build_records_payload(const std::string& db_path, const std::string& root);

// "records-sync payload exceeds the 16777216-byte cap (announced {n} bytes)"
// above the cap, else nothing.
std::optional<std::string> validate_payload_len(std::size_t length);

// The payload read and checked: the parsed document, or why it is refused.
common::Result<common::Json, std::string> parse_records_payload(std::string_view bytes);

// Checks the whole payload, then merges facts, postings and provenance in
// that order. A refusal or a storage failure is its text; a refused payload
// stores nothing.
common::Result<RecordsSyncStats, std::string> merge_records_payload(const std::string& db_path,
                                                                    const std::string& root,
                                                                    const std::string& peer_device_id,
                                                                    const std::string& own_device_id,
                                                                    std::string_view bytes);

}  // namespace db::records_sync
