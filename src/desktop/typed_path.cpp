#include "desktop/typed_path.hpp"

#include <dirent.h>
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace desktop {

namespace fs = std::filesystem;

common::Result<std::string, std::string> absolute_typed_path(const std::string& typed, std::string_view what) {
  if (typed.empty()) return common::Err(fmt::format("The {} is empty.", what));
  if (typed == "~" || typed.starts_with("~/")) {
    const char* home = g_get_home_dir();
    if (!home || *home == '\0')
      return common::Err(fmt::format("The {} '{}' starts with ~ but this account has no home folder.", what, typed));
    std::string expanded = home;
    while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
    return expanded + typed.substr(1);
  }
  if (typed.front() != '/')
    return common::Err(fmt::format("The {} '{}' is not a full path: start it with / or ~/ (for example ~/{}).", what,
                                   typed, typed));
  return typed;
}

common::Result<void, std::string> check_files_folder(const std::string& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (status.type() == fs::file_type::not_found)
    return common::Err(fmt::format(
        "The files folder '{}' does not exist. Create it first, or choose the folder your documents are in.", folder));
  if (ec) return common::Err(fmt::format("The files folder '{}' cannot be reached: {}", folder, ec.message()));
  if (status.type() != fs::file_type::directory)
    return common::Err(fmt::format("The files folder '{}' is not a folder.", folder));
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) {
    const int error = errno;
    return common::Err(fmt::format("The files folder '{}' cannot be read: {}", folder, std::strerror(error)));
  }
  ::closedir(listing);
  return {};
}

}  // namespace desktop
