// Drives the bridge without a window: a responder that records its one
// answer, and a host whose task rows run on a small pool of this test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "desktop/bridge.hpp"

namespace desktop_test {

struct Outcome {
  bool resolved = false;
  common::Json value;
  int answers = 0;
};

// Records the answers of one invocation.
class FakeResponder {
 public:
  FakeResponder() : state_(std::make_shared<State>()) {}

  desktop::Responder responder() const {
    return {[s = state_](const common::Json& v) { s->answer(true, v); },
            [s = state_](const common::Json& v) { s->answer(false, v); }};
  }

  // Waits for the first answer (10 s), then a moment for any second one.
  Outcome wait() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->outcome.answers > 0; });
    return state_->outcome;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Outcome outcome;
    void answer(bool resolved, const common::Json& value) {
      std::lock_guard<std::mutex> lock(mutex);
      if (outcome.answers++ == 0) {
        outcome.resolved = resolved;
        outcome.value = value;
      }
      changed.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

inline boost::asio::any_io_executor test_runtime() {
  static auto* pool = new boost::asio::thread_pool(4);
  return pool->get_executor();
}

inline desktop::Host test_host(common::AppContext context = {}) {
  desktop::Host host;
  host.context = common::make_app_context(std::move(context));
  host.runtime = test_runtime();
  return host;
}

// One invocation, answered.
inline Outcome call(const desktop::Bridge& bridge, std::string_view name, const common::Json& args,
                    common::AppHandle app = {}) {
  FakeResponder responder;
  bridge.invoke(name, args, std::move(app), responder.responder());
  return responder.wait();
}

inline std::string rejection(const Outcome& outcome) {
  EXPECT_FALSE(outcome.resolved) << outcome.value.dump();
  EXPECT_TRUE(outcome.value.is_string()) << outcome.value.dump();
  return outcome.value.is_string() ? outcome.value.get<std::string>() : std::string();
}

}  // namespace desktop_test
