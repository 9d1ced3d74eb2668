// The JSON readers of the update check and the retirement state: the
// strict reader of common/strict_json.hpp, and unsigned integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/strict_json.hpp"

namespace updates {

using common::kMaxJsonDepth;
using common::parse_strict_json;

// An integer from 0 to 2^64 - 1 ("-0" included); none for a fraction, a
// negative number or any other type.
std::optional<std::uint64_t> json_u64(const common::Json& value);

}  // namespace updates
