// Threads that belong to one object: started through it, each with a stop
// token, and joined by it. A thread that ends on its own (an idle worker)
// is joined by the next start or by stop(), so ended ones do not pile up;
// stop() asks every thread to stop and waits for all of them. Nothing is
// ever detached, so nothing of the owner's outlives its stop.
//
// A thread that calls stop() on its own owner is not waited for (it cannot
// wait for itself); it is joined by the next start or stop from another
// thread, or by the destructor.
//
// stop_within() is the stop for work that may hang (a call into a service
// that does not answer): it waits no longer than it is told, joins those
// that ended and keeps the others, stop requested, for a later stop.
//
// Thread-safe: start, stop and running may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace common {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads() { stop(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs body(std::stop_token) or body() on a new thread. Throws
  // std::system_error when the system gives no thread, as std::thread does.
  template <class F>
  void start(F body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Owned> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    take_ended(ended);
    // The owner outlives the thread (it joins it), so the end is told to it.
    threads_.push_back(Owned{std::jthread([this, done, body = std::move(body)](std::stop_token stop) mutable {
                               struct MarkDone {
                                 OwnedThreads& owner;
                                 std::atomic<bool>& done;
                                 ~MarkDone() { owner.mark_done(done); }
                               } mark{*this, *done};
                               if constexpr (std::is_invocable_v<F&, std::stop_token>)
                                 body(std::move(stop));
                               else
                                 body();
                             }),
                             done});
    // `ended` is joined when the lock is gone (destroyed after it).
  }

  // Asks every thread to stop and joins them all.
  void stop();
  // Asks every thread to stop without waiting.
  void request_stop();
  // Asks every thread to stop, waits up to `limit` for them to end and
  // joins those that did; how many still run (kept, their stop requested).
  std::size_t stop_within(std::chrono::milliseconds limit);

  // For threads that wait on `wake` under `mutex` and end once `ending` is
  // set: sets it, wakes them, joins them all, and clears it again.
  template <class Wake>
  void stop_waiters(std::mutex& mutex, bool& ending, Wake& wake) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ending = true;
      wake.notify_all();
    }
    stop();
    std::lock_guard<std::mutex> lock(mutex);
    ending = false;
  }

  // Threads started and not yet joined, ended ones included.
  std::size_t running() const;

 private:
  struct Owned {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void take_ended(std::list<Owned>& into);
  void mark_done(std::atomic<bool>& done);

  mutable std::mutex mutex_;
  std::condition_variable ended_;  // a thread has ended
  std::list<Owned> threads_;
};

}  // namespace common
