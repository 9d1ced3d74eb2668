// A real file system that fills up: a tmpfs of a given size mounted in a
// mount namespace of this process alone (root only; empty where mounting is
// not allowed, and the test then skips).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Whether this process has a mount namespace of its own: made once, before
// the threads a test starts, since each thread keeps the namespace it was
// started in (a second one, for a later test, would hide its mounts from
// the threads the first test started).
inline bool own_mount_namespace() {
  static const bool made =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return made;
}

// A tmpfs of `size` ("32m") at a new folder.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size) {
    if (!own_mount_namespace()) return;
    char folder[] = "/tmp/ra-small-fs-XXXXXX";
    if (!::mkdtemp(folder)) return;
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", folder, "tmpfs", 0, options.c_str()) != 0) {
      ::rmdir(folder);
      return;
    }
    path_ = folder;
  }
  ~SmallFileSystem() {
    if (!path_) return;
    ::umount2(path_->c_str(), MNT_DETACH);
    ::rmdir(path_->c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  explicit operator bool() const { return path_.has_value(); }
  const std::filesystem::path& path() const { return *path_; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(path_->c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::optional<std::filesystem::path> path_;
};

// Fills the file system up to `left` bytes free with pieces of 256 KB, each
// of which can be removed to give that much back.
inline std::vector<std::filesystem::path> fill_up_to(const SmallFileSystem& small, std::uint64_t left) {
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  const std::string block(1 << 16, 'x');
  std::vector<std::filesystem::path> pieces;
  while (small.free_bytes() > left + kPiece) {
    pieces.push_back(small.path() / ("filler-" + std::to_string(pieces.size())));
    std::ofstream filler(pieces.back(), std::ios::binary);
    for (std::size_t written = 0; written < kPiece; written += block.size())
      filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return pieces;
}

// Fills what is left to the last byte (a file that grows until the disk
// refuses it), so that the next write of anything fails; removing the
// file gives it all back.
inline std::filesystem::path fill_to_the_last_byte(const SmallFileSystem& small) {
  const std::filesystem::path last = small.path() / "filler-last";
  std::ofstream filler(last, std::ios::binary);
  const std::string block(4096, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
  }
  filler.close();
  std::ofstream tail(last, std::ios::binary | std::ios::app);
  while (tail.put('x') && tail.flush()) {
  }
  return last;
}

}  // namespace test_support
