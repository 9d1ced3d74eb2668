// Opening a file that another program may still hold (an editor saving it,
// a sync client writing it).
#pragma once

#include <string>
#include <system_error>

#include "common/result.hpp"

namespace ingestion {

// A file descriptor opened for reading, closed on destruction.
class OpenedFile {
 public:
  OpenedFile() = default;
  explicit OpenedFile(int fd) : fd_(fd) {}
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept : fd_(other.release()) {}
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int fd() const { return fd_; }
  // Gives up ownership (for readers that close the descriptor themselves).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` read-only. A failed attempt is retried after 250 ms, 500 ms
// and 750 ms (four attempts, about 1.5 s in all), whatever the error, a
// missing file included; the first success is returned at once, else the
// error of the fourth attempt. Blocks the calling thread while it waits.
common::Result<OpenedFile, std::error_code> open_file_with_retry(const std::string& path);

}  // namespace ingestion
