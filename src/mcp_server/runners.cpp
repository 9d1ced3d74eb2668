#include "mcp_server/runners.hpp"

#include <exception>

#include "common/log.hpp"

namespace mcp_server {
namespace {

thread_local Runners* t_current = nullptr;

// A handler that throws leaves the context running on this thread.
template <typename Run>
auto run_logging_failures(Run run) {
  for (;;) {
    try {
      return run();
    } catch (const std::exception& e) {
      common::log_error("MCP Server handler error: {}", e.what());
    }
  }
}

}  // namespace

Runners* Runners::current() { return t_current; }

void Runners::run(bool serving) {
  t_current = this;
  if (serving) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++active_;
    }
    run_logging_failures([this] { return ioc_.run(); });
    std::lock_guard<std::mutex> lock(mutex_);
    --active_;
  } else {
    reserve();
  }
  t_current = nullptr;
}

void Runners::reserve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wanted_cv_.wait(lock, [this] { return released_ || wanted_ > 0; });
    if (released_) return;
    --wanted_;
    --idle_;
    ++active_;
    lock.unlock();
    for (;;) {
      const std::size_t ran = run_logging_failures([this] { return ioc_.run_one_for(kLinger); });
      lock.lock();
      if (ioc_.stopped()) {
        --active_;
        return;
      }
      // Idle for a while: back to the reserve unless the others would then
      // leave no thread free.
      if (ran == 0 && active_ - blocking_ >= 2) {
        --active_;
        ++idle_;
        break;
      }
      lock.unlock();
    }
  }
}

void Runners::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  wanted_cv_.notify_all();
}

void Runners::add_reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++idle_;
}

void Runners::drop_reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  --idle_;
  if (wanted_ > idle_) wanted_ = idle_;
}

void Runners::set_spawner(std::function<bool()> spawn) {
  std::lock_guard<std::mutex> lock(mutex_);
  spawner_ = std::move(spawn);
}

void Runners::enter_blocking() {
  std::function<bool()> spawn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++blocking_;
    // No thread would be left free for other connections.
    if (active_ + wanted_ >= blocking_ + 1) return;
    if (wanted_ < idle_) {
      ++wanted_;
      wanted_cv_.notify_one();
      return;
    }
    if (!spawner_ || released_ || extra_ >= kMaxExtra) return;
    // Counted before it starts, as a reserve thread is, and called in.
    ++extra_;
    ++idle_;
    ++wanted_;
    spawn = spawner_;
  }
  if (spawn()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  --extra_;
  --idle_;
  if (wanted_ > idle_) wanted_ = idle_;
}

void Runners::leave_blocking() {
  std::lock_guard<std::mutex> lock(mutex_);
  --blocking_;
}

}  // namespace mcp_server
