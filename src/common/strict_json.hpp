// A strict JSON reader for documents that come from outside and are
// trusted once read (update manifests, a paired device's payloads): a key
// given twice in any object, nesting deeper than the limit, a byte-order
// mark or anything but white space after the value makes the whole document
// unreadable. (The general reader keeps the last of two equal keys, which
// would let a second "version" or a second copy of a record slip past.)
// Pure; any thread may call.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace common {

inline constexpr std::size_t kMaxJsonDepth = 128;

std::optional<Json> parse_strict_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace common
