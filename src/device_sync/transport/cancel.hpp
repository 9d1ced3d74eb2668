// A cancellation token shared by a router, its connection tasks and the
// waits they make: once cancelled it stays cancelled. Thread-safe.
#pragma once

#include <atomic>
#include <memory>

namespace device_sync::transport {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { state_->store(true); }
  bool cancelled() const { return state_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace device_sync::transport
