/*
 * Makes a few spaced attempts at a read-only open and hands the descriptor to a move-only owner,
 * in which -1 means nothing to close.
 */
#include "ingestion/extract/file_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace ingestion {

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  // Self-assignment would otherwise close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

common::Result<OpenedFile, std::error_code> open_file_with_retry(const std::string& path) {
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(250),
                                                         std::chrono::milliseconds(500),
                                                         std::chrono::milliseconds(750)};
  std::error_code last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Attempt 3 waits kWaits[2], the last entry, so the loop bound must stay at most one above the
    // number of waits.
    if (attempt > 0) std::this_thread::sleep_for(kWaits[attempt - 1]);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return OpenedFile(fd);
    // Saved before the next sleep can overwrite errno.
    last = std::error_code(errno, std::generic_category());
  }
  return common::Err(last);
}

}  // namespace ingestion
