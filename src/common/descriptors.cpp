#include "common/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <array>
#include <cassert>

namespace common {
namespace {

// Applies close_range to every descriptor from `first` up outside `keep`;
// where the kernel has no close_range, one descriptor at a time up to the
// limit.
void apply_outside(int first, std::initializer_list<int> keep, unsigned flags) {
  assert(keep.size() <= 8);  // a fixed array: no allocation after a fork
  std::array<int, 8> kept{};
  std::size_t count = 0;
  for (int fd : keep)
    if (fd >= first && count < kept.size()) kept[count++] = fd;
  for (std::size_t i = 1; i < count; ++i)  // a handful: insertion sort
    for (std::size_t j = i; j > 0 && kept[j - 1] > kept[j]; --j) std::swap(kept[j - 1], kept[j]);
  auto one_range = [flags](unsigned low, unsigned high) {
    if (low > high) return;
    if (::close_range(low, high, flags) == 0) return;
    rlimit limit{};
    const unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20))
                             : 1u << 16;
    for (unsigned fd = low; fd <= high && fd < top; ++fd) {
      if (flags & CLOSE_RANGE_CLOEXEC)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      else
        ::close(static_cast<int>(fd));
    }
  };
  auto from = static_cast<unsigned>(first);
  for (std::size_t i = 0; i < count; ++i) {
    const auto fd = static_cast<unsigned>(kept[i]);
    if (fd > from) one_range(from, fd - 1);
    if (fd + 1 > from) from = fd + 1;
  }
  one_range(from, ~0u);
}

}  // namespace

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void close_descriptors_except(std::initializer_list<int> keep) { apply_outside(3, keep, 0); }

void mark_close_on_exec_from(int first) { apply_outside(first, {}, CLOSE_RANGE_CLOEXEC); }

}  // namespace common
