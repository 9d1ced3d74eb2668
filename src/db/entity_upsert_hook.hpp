// What an entity upsert does beyond the database. Start-up installs the
// concept-file write-back of ingestion here (`ingestion::okf_sync::
// install_concept_write_back`), so storage never calls up into ingestion;
// until a hook is installed an upsert touches no file. The hook runs after
// the entity row is written, inside the upsert's connection scope, and its
// failures are its own to report: the upsert succeeds regardless.
// Thread-safe; installing an empty hook removes the installed one.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace db {

// (entity id, canonical entity type, display name, the metadata given to the
// upsert: absent when the upsert left the stored metadata alone).
using EntityUpsertHook = std::function<void(std::string_view entity_id, std::string_view entity_type,
                                            std::string_view display_name,
                                            const std::optional<common::Json>& metadata)>;

void set_entity_upsert_hook(EntityUpsertHook hook);

// Runs the installed hook, if any.
void run_entity_upsert_hook(std::string_view entity_id, std::string_view entity_type, std::string_view display_name,
                            const std::optional<common::Json>& metadata);

}  // namespace db
