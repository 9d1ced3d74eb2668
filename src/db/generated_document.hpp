// Whether a path looks like generated output of the résumé or cover-letter
// kind, judged from the file name and its folder's name alone. Pure.
#pragma once

#include <string_view>

namespace db {

bool looks_generated(std::string_view path);

}  // namespace db
