/*
 * Carries one coroutine from the first attempt at device sync through to the pairing loop. It
 * starts sync through the back end's hooks, pausing between failures, then records sync as enabled
 * and, given a code file, polls it and hands each code found to the pairing hook. The pauses
 * suspend on a timer, so they do not block the runtime's thread.
 */
#include "app/service_device_sync.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/settings.hpp"

namespace app {

namespace {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The trimmed code, or none when the file is missing, unreadable, not UTF-8
// or blank.
std::optional<std::string> read_pairing_code(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buffer.str();
  if (!common::is_valid_utf8(text)) return std::nullopt;
  const std::string_view code = common::trim(text);
  if (code.empty()) return std::nullopt;
  // The view points into text, so the code is copied out before text is destroyed.
  return std::string(code);
}

}  // namespace

boost::asio::awaitable<void> bootstrap_service_device_sync(std::string db_path, std::optional<std::string> code_file,
                                                           BackendHooks hooks, ServiceDeviceSyncTiming timing) {
  for (;;) {
    auto started = co_await hooks.device_sync_start(db_path);
    if (started) break;
    // Looked at only after a failed start; other failures are retried without limit.
    if (hooks.version_retired()) {
      common::log_error("--service: device sync stays off: {}", started.error());
      co_return;
    }
    common::log_error("--service: device sync did not start ({}); retrying in 30s", started.error());
    co_await sleep_for(timing.retry_delay);
  }
  (void)db::set_device_sync_enabled(db_path, true);  // sync runs either way
  common::log_info("--service: device sync is on");

  if (!code_file) co_return;
  common::log_info("--service: watching {} for a pairing code", *code_file);
  for (;;) {
    if (auto code = read_pairing_code(*code_file)) {
      auto paired = co_await hooks.pair_device(db_path, std::string(kHeadlessDeviceLabel), *code);
      if (paired)
        common::log_info("--service: paired ({})", paired->dump(-1, ' ', false, common::Json::error_handler_t::replace));
      else
        common::log_error("--service: pairing failed: {}", paired.error());
      // Reached after a failed pairing too, so a refused code is not sent again at each interval.
      // The error_code form keeps a failed removal from throwing out of the loop.
      std::error_code ec;
      std::filesystem::remove(*code_file, ec);  // a file that stays is tried again next time
    }
    co_await sleep_for(timing.code_file_interval);
  }
}

}  // namespace app
