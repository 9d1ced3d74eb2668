#include "ingestion/vault_walk.hpp"

#include <algorithm>
#include <string_view>
#include <vector>
#include <system_error>

#include "db/vault_files.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;

bool ignored_folder(const fs::path& folder) { return db::is_ignored_folder_name(folder.filename().native()); }

using Unreadable = std::function<void(const fs::path&, std::error_code)>;
using PassedOverFn = std::function<void(const fs::path&, PassedOver)>;

struct Entry {
  fs::path path;
  fs::file_type type;
  // The name as its paths sort: a folder's with the "/" its files' paths
  // go on with, so the walk gives paths in the order their bytes sort.
  std::string order;
};

// A folder's entries in the byte order of their paths: the paths a batch
// of files stores then follow the last batch's in every index on them, so
// a commit appends to those indexes instead of rewriting (and encrypting
// again) pages spread over all of them.
std::vector<Entry> sorted_entries(const fs::path& dir, std::error_code& ec) {
  std::vector<Entry> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The type the listing gave (the entry itself, a link not followed),
    // asked of the file system only where the listing did not say: a
    // `symlink_status` of every entry cost a path lookup each, most of
    // the listing's time on a large folder, and came before its first file.
    std::error_code type_ec;
    fs::file_type type = fs::file_type::unknown;
    if (it->is_symlink(type_ec))
      type = fs::file_type::symlink;
    else if (!type_ec && it->is_directory(type_ec))
      type = fs::file_type::directory;
    else if (!type_ec && it->is_regular_file(type_ec))
      type = fs::file_type::regular;
    if (type_ec) continue;
    std::string order = it->path().filename().native();
    if (type == fs::file_type::directory) order += '/';
    entries.push_back(Entry{it->path(), type, std::move(order)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  return entries;
}

bool walk_folder(const fs::path& dir, const std::function<bool(const fs::path&)>& visit,
                 const Unreadable& unreadable, const PassedOverFn& passed_over) {
  std::error_code ec;
  for (const Entry& entry : sorted_entries(dir, ec)) {
    if (entry.type == fs::file_type::directory) {
      if (ignored_folder(entry.path)) {
        if (passed_over) passed_over(entry.path, PassedOver::IgnoredFolder);
      } else if (!walk_folder(entry.path, visit, unreadable, passed_over)) {
        return false;
      }
    } else if (entry.type == fs::file_type::regular) {
      if (!visit(entry.path)) return false;
    } else if (entry.type == fs::file_type::symlink) {
      if (passed_over) passed_over(entry.path, PassedOver::Symlink);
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
