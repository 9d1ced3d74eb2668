/*
 * Holds one process-wide count of milliseconds in an atomic, so it can be read and set from
 * different threads without a lock.
 */
#include "db/write_batch_budget.hpp"

#include <atomic>
#include <cstdint>

namespace db {

namespace {

std::atomic<std::int64_t> budget_ms{200};

}  // namespace

std::chrono::milliseconds write_batch_budget() { return std::chrono::milliseconds(budget_ms.load()); }

void set_write_batch_budget(std::chrono::milliseconds budget) { budget_ms.store(budget.count()); }

}  // namespace db
