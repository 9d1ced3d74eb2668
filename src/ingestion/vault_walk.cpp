#include "ingestion/vault_walk.hpp"

#include <string_view>
#include <system_error>

#include "db/vault_files.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;

bool ignored_folder(const fs::path& folder) { return db::is_ignored_folder_name(folder.filename().native()); }

using Unreadable = std::function<void(const fs::path&, std::error_code)>;
using PassedOverFn = std::function<void(const fs::path&, PassedOver)>;

bool walk_folder(const fs::path& dir, const std::function<bool(const fs::path&)>& visit,
                 const Unreadable& unreadable, const PassedOverFn& passed_over) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec) continue;
    if (type == fs::file_type::directory) {
      if (ignored_folder(it->path())) {
        if (passed_over) passed_over(it->path(), PassedOver::IgnoredFolder);
      } else if (!walk_folder(it->path(), visit, unreadable, passed_over)) {
        return false;
      }
    } else if (type == fs::file_type::regular) {
      if (!visit(it->path())) return false;
    } else if (type == fs::file_type::symlink) {
      if (passed_over) passed_over(it->path(), PassedOver::Symlink);
    }
  }
  if (ec && unreadable) unreadable(dir, ec);
  return true;
}

}  // namespace

bool walk_vault_files(const std::string& root, const std::function<bool(const fs::path& file)>& visit,
                      const Unreadable& unreadable, const PassedOverFn& passed_over) {
  std::string_view top = root;
  while (top.size() > 1 && top.back() == '/') top.remove_suffix(1);
  const fs::path folder(top);
  if (ignored_folder(folder)) {
    if (passed_over) passed_over(folder, PassedOver::IgnoredFolder);
    return true;
  }
  return walk_folder(folder, visit, unreadable, passed_over);
}

}  // namespace ingestion
