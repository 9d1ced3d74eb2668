#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/hex.hpp"

namespace platform {

namespace {

std::string os_error(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

common::Result<void, std::string> replace(const std::filesystem::path& target, std::string_view content,
                                          std::optional<unsigned> mode) {
  auto temp = target;
  temp += ".tmp-" + common::hex_encode(common::random_bytes(8));

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
  if (fd < 0) return common::Err(os_error("cannot create a temporary file", errno));

  auto fail = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return common::Err(os_error(step, err));
  };
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode & 07777)) != 0)
    return fail("cannot set the temporary file's permissions", errno);

  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the temporary file", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush the temporary file", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return common::Err(os_error("cannot close the temporary file", err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return common::Err(os_error("cannot move the new file into place", err));
  }
  return {};
}

}  // namespace

common::Result<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                          std::string_view content) {
  return replace(target, content, std::nullopt);
}

common::Result<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                          std::string_view content, unsigned mode) {
  return replace(target, content, mode);
}

}  // namespace platform
