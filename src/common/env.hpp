// Reading environment variables as text: a variable counts as set only when
// its value is valid UTF-8; the value is used unchanged (no trimming, and the
// empty text is a value).
#pragma once

#include <optional>
#include <string>

namespace common {

std::optional<std::string> env_text(const char* name);

}  // namespace common
