// A strict JSON reader for the documents the update check and the
// retirement state trust: a key given twice in any object, nesting deeper
// than the limit, a byte-order mark or anything but whitespace after the
// value makes the whole document unreadable. (The general reader keeps the
// last of two equal keys, which would let a second "version" slip past.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace updates {

inline constexpr std::size_t kMaxJsonDepth = 128;

std::optional<common::Json> parse_strict_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// An integer from 0 to 2^64 - 1 ("-0" included); none for a fraction, a
// negative number or any other type.
std::optional<std::uint64_t> json_u64(const common::Json& value);

}  // namespace updates
