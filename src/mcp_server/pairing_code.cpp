#include "mcp_server/pairing_code.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"

namespace mcp_server::pairing {
namespace {

constexpr std::size_t kCompareBuffer = 256;

struct CodeState {
  std::mutex cache_mutex;  // CACHED_CODE: held only to read or replace the text
  std::optional<std::string> cached;
  std::mutex load_mutex;   // serialises first loads and replacements
  std::mutex store_mutex;
  KeyringStore keyring = os_keyring_store();
};

CodeState& state() {
  static CodeState s;
  return s;
}

KeyringStore keyring() {
  std::lock_guard<std::mutex> lock(state().store_mutex);
  return state().keyring;
}

void put_in_cache(const std::string& code) {
  std::lock_guard<std::mutex> lock(state().cache_mutex);
  state().cached = code;
}

std::optional<std::string> code_file() {
  return common::env_text(std::string(kPairingCodeFileEnv).c_str());
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Writes the code as the file's whole content. The file is created private
// and an existing one is made private before the secret goes in, so the code
// is never readable by others, not even for a moment.
bool write_private(const std::string& path, const std::string& code) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < code.size()) {
    ssize_t n = ::write(fd, code.data() + written, code.size() - written);
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

std::string load_or_make() {
  if (auto path = code_file()) {
    if (auto text = read_text(*path)) {
      auto trimmed = common::trim(*text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string code = generate_code();
    std::error_code ec;
    auto parent = std::filesystem::path(*path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    write_private(*path, code);
    return code;
  }
  KeyringStore store = keyring();
  if (!store.read) return generate_code();  // no keyring: memory only
  auto stored = store.read();
  if (stored && stored.value()) return *stored.value();
  std::string code = generate_code();
  if (store.write) (void)store.write(code);
  return code;
}

}  // namespace

KeyringStore os_keyring_store() {
  auto entry = platform::keyring::entry(std::string(kKeyringService), std::string(kKeyringEntry));
  if (!entry) return {};
  platform::keyring::Entry e = entry.value();
  return KeyringStore{[e] { return platform::keyring::get_secret(e); },
                      [e](const std::string& code) { return platform::keyring::set_secret(e, code); }};
}

void set_keyring_store(KeyringStore store) {
  std::lock_guard<std::mutex> lock(state().store_mutex);
  state().keyring = std::move(store);
}

std::string generate_code() { return common::hex_encode(common::random_bytes(8)); }

std::optional<std::string> cached_code() {
  std::lock_guard<std::mutex> lock(state().cache_mutex);
  return state().cached;
}

void forget_cached_code() {
  std::lock_guard<std::mutex> lock(state().cache_mutex);
  state().cached.reset();
}

std::string get_or_create_pairing_code() {
  if (auto code = cached_code()) return *code;
  std::lock_guard<std::mutex> load(state().load_mutex);
  if (auto code = cached_code()) return *code;  // another caller loaded it meanwhile
  std::string code = load_or_make();
  put_in_cache(code);
  return code;
}

std::string regenerate_pairing_code() {
  std::lock_guard<std::mutex> load(state().load_mutex);
  std::string code = generate_code();
  if (auto path = code_file()) {
    write_private(*path, code);  // missing folders are not created here
  } else {
    KeyringStore store = keyring();
    if (store.write) (void)store.write(code);
  }
  put_in_cache(code);
  return code;
}

bool is_valid(std::string_view candidate) {
  if (candidate.empty()) return false;
  std::string supplied = common::ascii_lower(candidate);
  std::string current = common::ascii_lower(get_or_create_pairing_code());
  std::size_t n = std::max(supplied.size(), current.size());
  if (n > kCompareBuffer) return false;
  std::array<unsigned char, kCompareBuffer> a{};
  std::array<unsigned char, kCompareBuffer> b{};
  std::copy(supplied.begin(), supplied.end(), a.begin());
  std::copy(current.begin(), current.end(), b.begin());
  // The zero padding alone would let "code\0" match "code": the lengths must
  // agree too. Both tests run whatever the content, so timing tells nothing.
  bool same_bytes = CRYPTO_memcmp(a.data(), b.data(), n) == 0;
  bool same_length = supplied.size() == current.size();
  return same_bytes & same_length;
}

}  // namespace mcp_server::pairing
