/*
 * Builds, checks and merges the JSON document in which paired devices exchange facts, job postings
 * and provenance marks. Building gathers one section from each store and dumps them as compact
 * text. Merging first parses and checks the whole document, then hands each section present to its
 * own store's merge and collects the counts in RecordsSyncStats. The merge step relies on the
 * parser having proved that the lists it reads exist.
 */
#include "db/records_sync/payload.hpp"

#include <fmt/format.h>

#include "common/strict_json.hpp"
#include "db/facts/sync.hpp"
#include "db/postings/sync.hpp"
#include "db/provenance_sync.hpp"

namespace db::records_sync {

using common::Json;

namespace {

// Records sit three levels down (payload, section, list); their own nesting
// is small. A deeper document is refused rather than built.
constexpr std::size_t kMaxPayloadDepth = 32;

// A top-level section and the array fields it must have when it is present.
struct Section {
  const char* name;
  std::vector<const char*> fields;
};

// merge_records_payload reads these fields with at(), which throws on a missing key. A field it
// starts to read must therefore be listed here too, so that a payload lacking it is refused with a
// message instead.
const Section kSections[] = {{"facts", {"rows", "tombstones"}},
                             {"postings", {"postings", "documents", "tombstones"}},
                             {"provenance", {"rows"}}};

// The section's object, or null when it is absent.
const Json* section_of(const Json& payload, const char* name) {
  // A null section counts as absent, so a payload may carry any subset of the sections, even none.
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Json RecordsSyncStats::to_json() const {
  Json out = Json::object();
  out["facts_inserted"] = facts_inserted;
  out["facts_updated"] = facts_updated;
  out["facts_deleted"] = facts_deleted;
  out["facts_status_changed"] = facts_status_changed;
  out["fact_conflicts"] = fact_conflicts;
  out["disputes_created"] = disputes_created;
  out["postings_inserted"] = postings_inserted;
  out["postings_updated"] = postings_updated;
  out["postings_deleted"] = postings_deleted;
  out["posting_conflicts"] = posting_conflicts;
  out["provenance_updated"] = provenance_updated;
  out["conflict_details"] = sync_diagnostics::to_json(conflict_details);
  out["facts_refused"] = facts_refused;
  out["fact_refusals"] = fact_refusals;
  return out;
}

common::Result<std::string, std::string> build_records_payload(const std::string& db_path, const std::string& root) {
  // Each section comes from its own call and the first failure ends the build, so a payload is
  // returned with all three sections or not at all.
  auto facts = facts::facts_sync_section(db_path);
  if (!facts) return common::Err(facts.error().display());
  auto postings = postings::postings_sync_section(db_path, root);
  if (!postings) return common::Err(postings.error().display());
  auto provenance = list_all_provenance_for_sync(db_path, root);
  if (!provenance) return common::Err(provenance.error().display());
  Json payload = Json::object();
  payload["facts"] = std::move(*facts);
  payload["postings"] = std::move(*postings);
  // The nested braces make an object with the single key "rows", the form the parser requires of
  // this section.
  payload["provenance"] = Json{{"rows", std::move(*provenance)}};
  return common::dump_compact(payload);
}

std::optional<std::string> validate_payload_len(std::size_t length) {
  // A payload of exactly the cap passes. Only the length is needed, so a caller can refuse an
  // announced size before it holds the bytes.
  if (length <= kMaxPayloadBytes) return std::nullopt;
  return fmt::format("records-sync payload exceeds the {}-byte cap (announced {} bytes)", kMaxPayloadBytes, length);
}

common::Result<Json, std::string> parse_records_payload(std::string_view bytes) {
  // Checked before parsing, so an oversized payload costs no parsing work.
  if (auto too_long = validate_payload_len(bytes.size())) return common::Err(*too_long);
  std::optional<Json> parsed = common::parse_strict_json(bytes, kMaxPayloadDepth);
  if (!parsed) return common::Err(std::string("records-sync payload is not valid JSON, is nested too deeply or repeats a key"));
  if (!parsed->is_object()) return common::Err(std::string("records-sync payload must be a JSON object"));
  // Only the listed sections are checked. One with an unknown name passes through and is ignored
  // by the merge, and so are extra fields inside a known section as far as this loop goes.
  for (const Section& section : kSections) {
    const Json* value = section_of(*parsed, section.name);
    if (!value) continue;
    if (!value->is_object()) return common::Err(fmt::format("records-sync section '{}' must be an object", section.name));
    for (const char* field : section.fields) {
      auto it = value->find(field);
      if (it == value->end()) return common::Err(fmt::format("records-sync section '{}' lacks '{}'", section.name, field));
      if (!it->is_array())
        return common::Err(fmt::format("records-sync field '{}.{}' must be an array", section.name, field));
    }
  }
  // Must follow the loop above, which has shown that both fields exist and are arrays; at() would
  // throw otherwise.
  if (const Json* postings = section_of(*parsed, "postings"))
    if (auto why = postings::validate_postings_section(postings->at("postings"), postings->at("documents")))
      return common::Err(*why);
  return std::move(*parsed);
}

common::Result<RecordsSyncStats, std::string> merge_records_payload(const std::string& db_path,
                                                                    const std::string& root,
                                                                    const std::string& peer_device_id,
                                                                    const std::string& own_device_id,
                                                                    std::string_view bytes) {
  // The whole payload is checked before the first merge, so a malformed later section is refused
  // while the database is still unchanged.
  auto parsed = parse_records_payload(bytes);
  if (!parsed) return common::Err(parsed.error());
  const Json& payload = *parsed;
  RecordsSyncStats stats;
  // An absent section leaves its counts at zero.
  if (const Json* facts = section_of(payload, "facts")) {
    auto merged = facts::merge_synced_facts(db_path, peer_device_id, own_device_id, facts->at("rows"),
                                            facts->at("tombstones"));
    if (!merged) return common::Err(merged.error().display());
    stats.facts_inserted = merged->facts_inserted;
    stats.facts_updated = merged->facts_updated;
    stats.facts_deleted = merged->facts_deleted;
    stats.facts_status_changed = merged->facts_status_changed;
    stats.fact_conflicts = merged->fact_conflicts;
    stats.disputes_created = merged->disputes_created;
    stats.facts_refused = merged->facts_refused;
    stats.fact_refusals = merged->refusals;
    // Conflicts from facts and postings share one list, those from facts first.
    for (auto& conflict : merged->conflict_details) sync_diagnostics::push_conflict(stats.conflict_details, conflict);
  }
  if (const Json* postings = section_of(payload, "postings")) {
    auto merged = postings::merge_synced_postings(db_path, root, peer_device_id, own_device_id, postings->at("postings"),
                                                  postings->at("documents"), postings->at("tombstones"));
    // An error here returns no stats, and nothing in this function undoes the facts merge that
    // came before it. The same holds for the provenance step and both merges ahead of it.
    if (!merged) return common::Err(merged.error().display());
    stats.postings_inserted = merged->postings_inserted;
    stats.postings_updated = merged->postings_updated;
    stats.postings_deleted = merged->postings_deleted;
    stats.posting_conflicts = merged->posting_conflicts;
    for (auto& conflict : merged->conflict_details) sync_diagnostics::push_conflict(stats.conflict_details, conflict);
  }
  if (const Json* provenance = section_of(payload, "provenance")) {
    auto merged = merge_synced_provenance(db_path, root, provenance->at("rows"));
    if (!merged) return common::Err(merged.error().display());
    // Counts the marks written, not the rows received: rows that were skipped or lost to a local
    // mark are left out.
    stats.provenance_updated = merged->rows_written;
  }
  return stats;
}

}  // namespace db::records_sync
