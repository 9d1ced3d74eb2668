/*
 * Routes an upsert's hook call straight to the one process-wide hook or, while a deferral is open
 * on the calling thread, into that deferral's list. A mutex guards the shared hook slot; the
 * pointer to the innermost deferral is thread-local and needs no lock. Deferred calls reach the
 * hook only when the result of take() is passed to run() with no deferral open on that thread.
 */
#include "db/entity_upsert_hook.hpp"

#include <memory>
#include <mutex>
#include <utility>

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

thread_local DeferredUpsertHooks* deferring = nullptr;

// Returns a shared owner, so a hook replaced meanwhile by another thread stays alive until the
// call using it ends.
std::shared_ptr<const EntityUpsertHook> installed_hook() {
  std::lock_guard lock(hook_mutex());
  return hook_slot();
}

}  // namespace

DeferredUpsertHooks::DeferredUpsertHooks() : outer_(deferring) { deferring = this; }

// Correct only when deferrals close in the reverse order of their opening, as scoped objects do.
DeferredUpsertHooks::~DeferredUpsertHooks() { deferring = outer_; }

std::vector<DeferredUpsertHooks::Call> DeferredUpsertHooks::take() { return std::exchange(calls_, {}); }

void DeferredUpsertHooks::run(const std::vector<Call>& calls) {
  if (calls.empty()) return;
  // Inside an outer deferral the calls wait for its commit in turn.
  if (deferring) {
    deferring->calls_.insert(deferring->calls_.end(), calls.begin(), calls.end());
    return;
  }
  auto hook = installed_hook();
  if (!hook) return;
  for (const Call& call : calls) (*hook)(call.entity_id, call.entity_type, call.display_name, call.metadata);
}

void set_entity_upsert_hook(EntityUpsertHook hook) {
  // An empty function becomes a null pointer, which the callers read as no hook.
  auto next = hook ? std::make_shared<const EntityUpsertHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
}

void run_entity_upsert_hook(std::string_view entity_id, std::string_view entity_type, std::string_view display_name,
                            const std::optional<common::Json>& metadata) {
  if (deferring) {
    deferring->calls_.push_back(DeferredUpsertHooks::Call{std::string(entity_id), std::string(entity_type),
                                                          std::string(display_name), metadata});
    return;
  }
  auto hook = installed_hook();
  // Called outside the lock: the hook may take a while (file writes).
  if (hook) (*hook)(entity_id, entity_type, display_name, metadata);
}

}  // namespace db
