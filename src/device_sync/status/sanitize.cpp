#include "device_sync/status/sanitize.hpp"

#include <algorithm>

#include "db/watch_roots.hpp"

namespace device_sync::status {
namespace {

void replace_every(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string sanitize(std::string_view text, std::string_view root) {
  std::string out(text.substr(0, text.find(" [dialed")));
  std::string slashes(root), backslashes(root);
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  for (std::string_view variant : {root, std::string_view(slashes), std::string_view(backslashes)})
    replace_every(out, variant, "<vault>");
  return out;
}

std::string folder_name(std::string_view path) {
  const std::string_view trimmed = db::trim_trailing_separators(path);
  const auto last = trimmed.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? trimmed : trimmed.substr(last + 1));
}

}  // namespace device_sync::status
