#include "db/entity_upsert_hook.hpp"

#include <memory>
#include <mutex>

namespace db {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const EntityUpsertHook>& hook_slot() {
  static std::shared_ptr<const EntityUpsertHook> slot;
  return slot;
}

}  // namespace

void set_entity_upsert_hook(EntityUpsertHook hook) {
  auto next = hook ? std::make_shared<const EntityUpsertHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
}

void run_entity_upsert_hook(std::string_view entity_id, std::string_view entity_type, std::string_view display_name,
                            const std::optional<common::Json>& metadata) {
  std::shared_ptr<const EntityUpsertHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  // Called outside the lock: the hook may take a while (file writes).
  if (hook) (*hook)(entity_id, entity_type, display_name, metadata);
}

}  // namespace db
