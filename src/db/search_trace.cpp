/*
 * Keeps one process-wide sink behind a mutex, with an atomic flag beside it so that search_trace
 * can skip formatting without taking the lock.
 */
#include "db/search_trace.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace db {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const SearchTraceSink>& sink_slot() {
  static std::shared_ptr<const SearchTraceSink> slot;
  return slot;
}

std::atomic<bool> g_sink_set{false};

}  // namespace

void set_search_trace(SearchTraceSink sink) {
  auto next = sink ? std::make_shared<const SearchTraceSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  g_sink_set.store(next != nullptr, std::memory_order_relaxed);
  sink_slot() = std::move(next);
}

bool search_trace_on() { return g_sink_set.load(std::memory_order_relaxed); }

void search_trace_line(std::string_view line) {
  std::shared_ptr<const SearchTraceSink> sink;
  {
    // Only the pointer copy is locked: the copy keeps the sink alive if another thread replaces it
    // meanwhile, and a sink may itself call set_search_trace without deadlock.
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) (*sink)(line);
}

}  // namespace db
