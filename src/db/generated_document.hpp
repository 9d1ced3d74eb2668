// Whether a path looks like generated output of the résumé or cover-letter
// kind, judged from the file name and its folder's name alone. Pure.
#pragma once

#include <string_view>
#include <vector>

namespace db {

bool looks_generated(std::string_view path);

// The non-empty runs between Unicode white space, in order.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace db
