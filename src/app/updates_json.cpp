/*
 * Reads an unsigned JSON number, letting a signed integer through only when it is zero.
 */
#include "app/updates_json.hpp"

namespace updates {

std::optional<std::uint64_t> json_u64(const common::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

}  // namespace updates
