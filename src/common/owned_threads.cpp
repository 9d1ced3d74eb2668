#include "common/owned_threads.hpp"

#include <algorithm>

namespace common {

void OwnedThreads::take_ended(std::list<Owned>& into) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) into.splice(into.end(), threads_, it);
    it = next;
  }
}

void OwnedThreads::mark_done(std::atomic<bool>& done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.store(true, std::memory_order_release);
  }
  ended_.notify_all();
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

std::size_t OwnedThreads::stop_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto me = std::this_thread::get_id();
  std::list<Owned> ended;
  std::size_t left = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Asked again at each look: a stopping thread may start another.
    ended_.wait_until(lock, deadline, [&] {
      for (auto& owned : threads_) owned.thread.request_stop();
      return std::all_of(threads_.begin(), threads_.end(), [&](const Owned& owned) {
        return owned.thread.get_id() == me || owned.done->load(std::memory_order_acquire);
      });
    });
    take_ended(ended);
    left = static_cast<std::size_t>(std::count_if(
        threads_.begin(), threads_.end(), [&](const Owned& owned) { return owned.thread.get_id() != me; }));
  }
  // `ended` is joined off the lock; they have all left their bodies.
  ended.clear();
  return left;
}

std::size_t OwnedThreads::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace common
