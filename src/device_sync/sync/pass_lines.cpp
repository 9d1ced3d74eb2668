/*
 * Counts one pass's lines and routes each by that count: of 13 lines, ten reach the console and
 * finish() reports 3, then zeroes the count.
 */
#include "device_sync/sync/pass_lines.hpp"

#include "common/log.hpp"

namespace device_sync::sync {

void PassLines::error(const std::string& line) {
  if (said_++ < kOnConsole)
    common::log_line_err(line);
  else
    common::log_detail_line(line);
}

void PassLines::finish(std::string_view device_id) {
  if (said_ > kOnConsole)
    common::log_error("device-sync with {}: {} more line(s) about single files are in the debug log", device_id,
                      said_ - kOnConsole);
  said_ = 0;
}

}  // namespace device_sync::sync
