// Counts a detached thread for its whole life, so that a caller can wait
// until none is left: make one before the thread starts and hand it to the
// thread's closure (a shared pointer), which drops it when the thread ends.
#pragma once

#include <atomic>
#include <cstddef>

namespace ingestion {

class LiveCount {
 public:
  explicit LiveCount(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~LiveCount() { --count_; }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

}  // namespace ingestion
