// File descriptors for the blob store: an owning handle and the read and
// write loops that retry interrupted calls. Errors are the OS error's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace device_sync::blobs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

std::string errno_text();
// Up to `size` bytes; 0 at the end of the file.
common::Result<std::size_t, std::string> read_some(int fd, void* buf, std::size_t size);
common::Result<std::size_t, std::string> pread_some(int fd, void* buf, std::size_t size, std::uint64_t offset);
common::Result<void, std::string> write_all(int fd, const void* buf, std::size_t size);

}  // namespace device_sync::blobs
