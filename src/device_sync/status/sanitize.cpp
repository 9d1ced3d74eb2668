/*
 * Cuts an error text at its dial details and masks the vault root in it, and reduces a folder path
 * to its last component.
 */
#include "device_sync/status/sanitize.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/watch_roots.hpp"
#include "device_sync/scheduled_result.hpp"

namespace device_sync::status {

std::string sanitize(std::string_view text, std::string_view root) {
  std::string out = failure_signature(std::string(text));
  std::string slashes(root), backslashes(root);
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  // An error may spell the root with either separator: `C:\a/b` is looked for as given, as
  // `C:/a/b` and as `C:\a\b`.
  for (std::string_view variant : {root, std::string_view(slashes), std::string_view(backslashes)})
    out = common::replace_every(out, variant, "<vault>");
  return out;
}

std::string folder_name(std::string_view path) {
  const std::string_view trimmed = db::trim_trailing_separators(path);
  const auto last = trimmed.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? trimmed : trimmed.substr(last + 1));
}

}  // namespace device_sync::status
