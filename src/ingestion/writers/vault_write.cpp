/*
 * Resolves where a mirror file may go, then reads, creates or replaces files there, handing
 * failures back as error text rather than throwing them itself. A writer first gets its path from
 * mirror_file_target, which makes the folder and refuses a path that leads out of the vault. The
 * write functions do not repeat that check, so their callers must have made it. New files are
 * written here by descriptor; changed ones go through platform::replace_file_atomically.
 */
#include "ingestion/writers/vault_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "db/source_matching.hpp"
#include "platform/atomic_file.hpp"

namespace ingestion {

bool target_inside_vault(const std::filesystem::path& vault, const std::filesystem::path& target) {
  return db::path_really_within(vault.string(), target.string());
}

common::Result<std::filesystem::path, std::string> mirror_file_target(const std::filesystem::path& vault,
                                                                      std::string_view folder, std::string_view name,
                                                                      std::string_view what) {
  const std::filesystem::path dir = vault / folder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::Err("Failed to create " + std::string(folder) + " directory: " + ec.message());
  std::filesystem::path path = dir / name;
  // The full path is tested, not just the folder, so a link standing at the file's own name counts
  // too.
  if (!target_inside_vault(vault, path))
    return common::Err("Failed to write " + std::string(what) + " file: " + kOutsideVaultRefusal);
  return path;
}

// False also for a dangling link or a path that may not be searched, so false does not prove that
// the name is free.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

common::Result<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return common::Err(std::string(std::strerror(errno)));
  // The error code comes in as an argument because close and unlink may overwrite errno before the
  // message is built.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return common::Err(std::string(std::strerror(err)));
  };
  std::size_t written = 0;
  // One write may take only part of the bytes: if 4096 of 10000 are accepted, the next call starts
  // at offset 4096 with 5904 left.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also discards the
  // file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return common::Err(std::string(std::strerror(err)));
  }
  return {};
}

common::Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Err(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return common::Err(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

common::Result<bool, std::string> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  // A file that is missing or cannot be read counts as changed, and the replacement then decides
  // success or failure.
  if (auto current = read_whole_file(path); current && *current == bytes) return false;
  if (auto written = platform::replace_file_atomically(path, bytes); !written) return common::Err(written.error());
  return true;
}

}  // namespace ingestion
