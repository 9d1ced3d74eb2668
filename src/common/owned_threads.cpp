#include "common/owned_threads.hpp"

namespace common {

void OwnedThreads::take_ended(std::list<Owned>& into) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) into.splice(into.end(), threads_, it);
    it = next;
  }
}

void OwnedThreads::request_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& owned : threads_) owned.thread.request_stop();
}

void OwnedThreads::stop() {
  const auto me = std::this_thread::get_id();
  // Until none is left: a stopping thread may start another meanwhile.
  for (;;) {
    std::list<Owned> stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        it->thread.request_stop();
        if (it->thread.get_id() != me) stopping.splice(stopping.end(), threads_, it);
        it = next;
      }
    }
    if (stopping.empty()) return;
    // Joined off the lock, so that a stopping thread may still use it.
    for (auto& owned : stopping) owned.thread.join();
  }
}

std::size_t OwnedThreads::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace common
