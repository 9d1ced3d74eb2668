// Reading the record fields a Markdown mirror file shows: one place for the
// fallbacks the task and outcome files apply alike.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ingestion {

// The member as text when it is a string (an empty one kept as given), else
// the fallback; a non-object record reads as all fallbacks.
std::string mirror_string_or(const common::Json& record, const char* key, std::string_view fallback);

// As mirror_string_or, but an empty string also takes the fallback.
std::string mirror_text_or(const common::Json& record, const char* key, std::string_view fallback);

// The member's string elements as "- item" lines, or the fallback when the
// member is missing or not an array.
std::string mirror_bullet_list(const common::Json& record, const char* key, std::string_view fallback);

}  // namespace ingestion
