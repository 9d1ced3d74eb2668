// The one JSON type of the program: objects keep their keys in insertion
// order, so records reach the UI and agents with the keys in their fixed order.
#pragma once

#include <nlohmann/json.hpp>

namespace common {
using Json = nlohmann::ordered_json;
}  // namespace common
