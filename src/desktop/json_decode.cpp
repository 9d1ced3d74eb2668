/*
 * Builds the wording of decoding errors: describe_json names the value that was found, and the
 * invalid_* functions place that name before what was expected.
 */
#include "desktop/json_decode.hpp"

namespace desktop {

std::string describe_json(const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
      return "null";
    case common::Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The JSON library keeps signed and unsigned integers as separate kinds; sharing one branch
    // makes -1 and 1 both read as "integer".
    case common::Json::value_t::number_integer:
    case common::Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case common::Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case common::Json::value_t::string:
      // The dump supplies the quotes and escapes, so an empty string still shows as "".
      return "string " + common::dump_compact(value);
    case common::Json::value_t::array:
      return "sequence";
    case common::Json::value_t::object:
      return "map";
    // Reached by the library's remaining kinds, binary and discarded values.
    default:
      return "unsupported value";
  }
}

std::string invalid_type(const common::Json& found, std::string_view expected) {
  return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const common::Json& found, std::string_view expected) {
  return "invalid value: " + describe_json(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

}  // namespace desktop
