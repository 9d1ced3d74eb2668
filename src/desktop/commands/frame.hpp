// The frame every command body follows: take the context's lock, copy what
// the body needs, let the lock go before any storage, file, process or
// network work, and report every failure as one line of text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "db/error.hpp"
#include "desktop/bridge.hpp"

namespace desktop::commands {

// Runs `copy` on the context under its lock and answers what it returned;
// a poisoned lock answers "poisoned lock: another task failed inside" and
// `copy` does not run.
template <class F>
auto with_context(const CallEnv& env, F&& copy) -> common::Result<std::invoke_result_t<F, common::AppContext&>, std::string> {
  auto guard = env.context()->lock();
  if (!guard) return common::Err(std::move(guard).error());
  return std::forward<F>(copy)(**guard);
}

// The database path, copied under the lock.
common::Result<std::string, std::string> context_db_path(const CallEnv& env);

// A storage result as a reply: the value as JSON, or the error's display
// text (paths redacted).
template <class T>
Reply db_reply(db::DbResult<T> result) {
  if (!result) return common::Err(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return common::Json(nullptr);
  } else {
    return common::Json(std::move(result).value());
  }
}

// The texts of pooled work that ended abnormally.
std::string task_panicked_text(std::uint64_t id, const char* message);  // message may be null
std::string task_cancelled_text(std::uint64_t id);

// Runs `work` on the blocking pool and waits for it. Work that throws ends
// with "task {id} panicked with message \"...\"", work the pool drops unrun
// with "task {id} was cancelled".
common::Result<void, std::string> run_blocking_void(const CallEnv& env, std::function<void()> work);

template <class T>
common::Result<T, std::string> run_blocking(const CallEnv& env, std::function<T()> work) {
  std::optional<T> out;
  auto done = run_blocking_void(env, [&out, &work] { out.emplace(work()); });
  if (!done) return common::Err(std::move(done).error());
  return std::move(*out);
}

// The executor of the blocking pool: the host's, or this module's own.
boost::asio::any_io_executor blocking_pool(const CallEnv& env);
// Ends this module's own pool for the process's stop: the work that waits
// is dropped, the work running is waited for up to `limit`; how many
// threads it goes on without. Work handed to it later is answered as
// cancelled at once.
std::size_t stop_blocking_pool(std::chrono::milliseconds limit);

// "'{command}' is not available in this version yet" for a service the
// start-up did not install.
std::string missing_service_text(const CallEnv& env);

}  // namespace desktop::commands
