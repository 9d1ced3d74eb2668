#include "desktop/commands/frame.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include "common/cores.hpp"
#include "common/task_pool.hpp"

namespace desktop::commands {

common::Result<std::string, std::string> context_db_path(const CallEnv& env) {
  return with_context(env, [](common::AppContext& ctx) { return ctx.db_path; });
}

std::string task_panicked_text(std::uint64_t id, const char* message) {
  std::string text = "task " + std::to_string(id) + " panicked";
  if (message != nullptr) text += std::string(" with message \"") + message + "\"";
  return text;
}

std::string task_cancelled_text(std::uint64_t id) { return "task " + std::to_string(id) + " was cancelled"; }

namespace {

common::ProcessTaskPool& own_blocking_pool() {
  // Never destroyed: pooled work may still run while the process exits.
  static auto* pool = new common::ProcessTaskPool(
      "commands-block", [] { return std::max<std::size_t>(2, common::usable_cores()); });
  return *pool;
}

}  // namespace

boost::asio::any_io_executor blocking_pool(const CallEnv& env) {
  if (env.host.blocking) return env.host.blocking;
  return own_blocking_pool().get().executor();
}

std::size_t stop_blocking_pool(std::chrono::milliseconds limit) { return own_blocking_pool().stop_within(limit); }

namespace {
std::atomic<std::uint64_t> next_pooled_id{1};

// Settles the waiting body once: with the work's outcome, or as cancelled
// when the pool destroys the work without running it.
struct Settle {
  std::uint64_t id;
  std::promise<std::string> promise;  // empty text: the work ended normally
  bool settled = false;
  void set(std::string outcome) {
    if (std::exchange(settled, true)) return;
    promise.set_value(std::move(outcome));
  }
  ~Settle() { set(task_cancelled_text(id)); }
};
}  // namespace

common::Result<void, std::string> run_blocking_void(const CallEnv& env, std::function<void()> work) {
  auto settle = std::make_shared<Settle>();
  settle->id = next_pooled_id.fetch_add(1);
  std::future<std::string> outcome = settle->promise.get_future();
  // A stopped pool runs nothing more, and nobody would settle the wait.
  if (!env.host.blocking && own_blocking_pool().get().stopped()) return common::Err(task_cancelled_text(settle->id));
  try {
    boost::asio::post(blocking_pool(env), [settle, work = std::move(work)]() mutable {
      try {
        work();
        settle->set({});
      } catch (const std::exception& e) {
        settle->set(task_panicked_text(settle->id, e.what()));
      } catch (...) {
        settle->set(task_panicked_text(settle->id, nullptr));
      }
    });
  } catch (...) {
    // The pool refused the work; `settle` ends with this scope's copy.
  }
  settle.reset();
  std::string text = outcome.get();
  if (!text.empty()) return common::Err(std::move(text));
  return {};
}

std::string missing_service_text(const CallEnv& env) { return not_available_text(env.command); }

}  // namespace desktop::commands
