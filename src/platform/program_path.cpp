/*
 * Reads the kernel's link to the running executable and replaces everything after its last slash
 * with the given name.
 */
#include "platform/program_path.hpp"

#include <unistd.h>

#include <climits>

namespace platform {

std::string program_sibling(std::string_view name) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1).append(name);
}

}  // namespace platform
