#include "device_sync/manifest/hash_file.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/hex.hpp"

namespace device_sync::manifest {

namespace {
constexpr std::size_t kReadBlock = 65'536;
}

common::Result<Digest, std::error_code> hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Err(std::error_code(errno, std::generic_category()));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::uint8_t> buffer(kReadBlock);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return common::Err(ec);
    }
    if (got == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  Digest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::string digest_hex(const Digest& digest) { return common::hex_encode(digest.data(), digest.size()); }

common::Result<std::string, std::string> hash_file_hex(const std::string& path) {
  auto digest = hash_file(path);
  if (!digest) return common::Err(digest.error().message());
  return digest_hex(*digest);
}

}  // namespace device_sync::manifest
