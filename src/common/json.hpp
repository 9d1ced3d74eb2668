// The one JSON type of the program: objects keep their keys in insertion
// order, so records reach the UI and agents with the keys in their fixed order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace common {
using Json = nlohmann::ordered_json;

// Compact JSON text (no white space between tokens), non-ASCII kept as UTF-8;
// invalid UTF-8 inside strings becomes U+FFFD instead of failing. The same
// text as value.dump(-1, ' ', false, Json::error_handler_t::replace), written
// several times faster (replies carry tens of kilobytes of text).
std::string dump_compact(const Json& value);
}  // namespace common
