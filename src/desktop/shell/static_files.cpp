/*
 * Looks up files in the compiled-in tables and derives a MIME type from a path's extension.
 */
#include "desktop/shell/static_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace desktop::shell {

// A linear, case-sensitive comparison of whole paths; the result points into the table and must
// not outlive it.
const StaticFile* StaticFiles::find(std::string_view path) const {
  auto found = std::find_if(files.begin(), files.end(), [&](const StaticFile& file) { return file.path == path; });
  return found == files.end() ? nullptr : &*found;
}

bool ui_files_are_placeholder() { return RA_UI_BUILT == 0; }

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/a.b/readme" the dot is at 2 and the
  // slash at 4, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // Only the last extension counts: "/app.js.map" gives ".map".
  const std::string_view extension = path.substr(dot);
  for (const auto& [suffix, type] : kTypes)
    if (suffix == extension) return type;
  return "application/octet-stream";
}

}  // namespace desktop::shell
