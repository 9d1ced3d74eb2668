/*
 * Both overloads end in one routine that writes a temporary sibling and renames it over the
 * target; they differ only in whether a mode is passed on. The mark and digit count that build the
 * temporary name are also what the name check tests, so the two must change together. The stale
 * check adds file type and age to that name test, comparing the modification time with a start
 * time captured at load.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/hex.hpp"

namespace platform {

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryDigits = 16;  // hex of 8 random bytes

// Taken when the program is loaded, before any write of its own.
const struct timespec kProcessStart = [] {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}();

std::string os_error(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

common::Result<void, std::string> replace(const std::filesystem::path& target, std::string_view content,
                                          std::optional<unsigned> mode) {
  auto temp = target;
  temp += std::string(kTemporaryMark) + common::hex_encode(common::random_bytes(kTemporaryDigits / 2));

  // O_EXCL makes the open fail if the name exists, even as a link, instead of writing through it.
  // Without a mode the umask trims 0666, so a umask of 022 gives 0644.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
  if (fd < 0) return common::Err(os_error("cannot create a temporary file", errno));

  // The error number is a by-value argument, read before close and unlink can overwrite errno.
  auto fail = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return common::Err(os_error(step, err));
  };
  // The mask keeps permission bits only: 0100644 becomes 0644.
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode & 07777)) != 0)
    return fail("cannot set the temporary file's permissions", errno);

  std::size_t written = 0;
  while (written < content.size()) {
    // A write may take fewer bytes than asked; if 4096 of 10000 go out, the next call starts at
    // offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the temporary file", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush the temporary file", errno);
  // fail() is not used from here on, because it would close the descriptor a second time.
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

bool is_own_temporary_name(std::string_view file_name) {
  // The mark has 5 characters and the digits 16, so a name needs at least 22: a bare suffix with
  // no target name before it is refused.
  if (file_name.size() <= kTemporaryMark.size() + kTemporaryDigits) return false;
  const std::string_view digits = file_name.substr(file_name.size() - kTemporaryDigits);
  const std::string_view mark = file_name.substr(file_name.size() - kTemporaryDigits - kTemporaryMark.size(),
                                                 kTemporaryMark.size());
  if (mark != kTemporaryMark) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_stale_own_temporary(const std::filesystem::path& file) {
  if (!is_own_temporary_name(file.filename().native())) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const struct timespec& modified = st.st_mtim;
  // Whole seconds decide first and nanoseconds break a tie; a file modified at exactly the start
  // time is not stale.
  return modified.tv_sec < kProcessStart.tv_sec ||
         (modified.tv_sec == kProcessStart.tv_sec && modified.tv_nsec < kProcessStart.tv_nsec);
}

}  // namespace platform
