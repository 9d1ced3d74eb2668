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
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace db {

// (entity id, canonical entity type, display name, the metadata given to the
// upsert: absent when the upsert left the stored metadata alone).
using EntityUpsertHook = std::function<void(std::string_view entity_id, std::string_view entity_type,
                                            std::string_view display_name,
                                            const std::optional<common::Json>& metadata)>;

void set_entity_upsert_hook(EntityUpsertHook hook);

// Runs the installed hook, if any; while a DeferredUpsertHooks is open on
// the thread, keeps the call for it instead.
void run_entity_upsert_hook(std::string_view entity_id, std::string_view entity_type, std::string_view display_name,
                            const std::optional<common::Json>& metadata);

// The hook calls of upserts whose rows are not committed yet: while one is
// open on a thread, that thread's upserts keep their hook calls here, so a
// caller that may still roll back writes no file for rows that were not
// stored. run() makes the calls (after the commit); dropped, they are
// forgotten. Nests: the innermost open one keeps the calls. Belongs to the
// thread that made it.
class DeferredUpsertHooks {
 public:
  DeferredUpsertHooks();
  ~DeferredUpsertHooks();
  DeferredUpsertHooks(const DeferredUpsertHooks&) = delete;
  DeferredUpsertHooks& operator=(const DeferredUpsertHooks&) = delete;

  struct Call {
    std::string entity_id, entity_type, display_name;
    std::optional<common::Json> metadata;
  };
  // Takes the calls kept so far (to run after an outer commit).
  std::vector<Call> take();
  // Runs the calls of `calls` with the installed hook, in order; inside
  // another open deferral, hands them to it instead.
  static void run(const std::vector<Call>& calls);

 private:
  friend void run_entity_upsert_hook(std::string_view, std::string_view, std::string_view,
                                     const std::optional<common::Json>&);
  std::vector<Call> calls_;
  DeferredUpsertHooks* outer_;
};

}  // namespace db
