#include "common/env.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace common {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string value(raw);
  // The lossy decoder changes exactly the texts that are not valid UTF-8.
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace common
