// The wording of decoding failures for values that reach the back end from
// the page: "invalid type: integer `1`, expected a string" and the like. One
// place, so the bridge's arguments and the task form read alike.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace desktop {

// What a value is, as the failure texts name it: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const common::Json& value);

// "invalid type: {what the value is}, expected {expected}"
std::string invalid_type(const common::Json& found, std::string_view expected);

// "invalid value: {what the value is}, expected {expected}" (a number out of range)
std::string invalid_value(const common::Json& found, std::string_view expected);

// "missing field `{field}`"
std::string missing_field(std::string_view field);

}  // namespace desktop
