/*
 * Hands files, folders and web links to the desktop's opener after checking them. Paths are tested
 * for existence and kind, then resolved to canonical form, and that resolved path is what gets
 * opened; a link is tested by its prefix and passed on as received. A vault file must also lie
 * under one of the watch roots listed in the database. The vault folder and profile commands keep
 * the context locked until they return, while the vault file command copies the database path and
 * lets go first.
 */
#include "desktop/commands/open_files.hpp"

#include "common/text.hpp"
#include "db/facts_mirror/file.hpp"
#include "db/watch_roots.hpp"
#include "desktop/commands/facts_file.hpp"
#include "desktop/commands/frame.hpp"
#include "desktop/opener.hpp"

namespace desktop::commands {

namespace fs = std::filesystem;

namespace {

// Resolves links and ".." parts; a path that does not exist gives nullopt, not an exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links
}

bool directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Opens the item's canonical path (it exists: the caller checked).
Reply open_checked(const fs::path& item, const std::string& failure_prefix) {
  // The item can vanish between the caller's check and this point, so a failed resolve is answered
  // as an error.
  auto resolved = canonical_of(item);
  if (!resolved) return common::Err(failure_prefix + "the item is gone");
  auto opened = open_with_desktop(resolved->string());
  if (!opened) return common::Err(failure_prefix + opened.error());
  return common::Json(nullptr);
}

}  // namespace

// Comparing components rather than text keeps siblings apart: for root "/a/b", the path "/a/b/x"
// is inside, while "/a/bc/x" fails at "b" against "bc".
bool path_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

Reply open_vault_file(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  const std::string& file_path = args.text("filePath");
  if (!regular_file(file_path)) return common::Err("File not found: " + file_path);
  auto roots = db::list_watch_roots(*db_path);
  if (!roots) return common::Err(roots.error().display());
  const auto file = canonical_of(file_path);
  for (const auto& root : *roots) {
    // A file that no longer resolves matches no root and gets the reply at the end, as it does
    // when no root is listed.
    if (!file) break;
    const auto id = root.find("root_id");
    if (id == root.end() || !id->is_string()) continue;
    const std::string root_id = id->get<std::string>();
    bool inside = false;
    // Both sides are canonical, so a link is judged by its target: "/v/n.md" pointing to "/w/n.md"
    // is not inside root "/v".
    if (auto root_path = canonical_of(root_id)) {
      inside = path_within(*root_path, *file);
    } else {
      // A root whose folder is gone: its stored text against the file's.
      inside = path_within(fs::path(root_id), fs::path(common::utf8_lossy(file->string())));
    }
    if (inside) {
      auto opened = open_with_desktop(file->string());
      if (!opened) return common::Err("Could not open file: " + opened.error());
      return common::Json(nullptr);
    }
  }
  return common::Err(std::string("File is outside the configured vault folder."));
}

Reply open_vault_folder(const Args&, const CallEnv& env) {
  // Held for the whole command, the opener's wait included (bounded).
  auto guard = env.context()->lock();
  if (!guard) return common::Err(std::move(guard).error());
  // This is a reference into the context, valid only while the guard above is held.
  const std::string& watch = (*guard)->watch_path;
  if (!directory(watch)) return common::Err("Vault folder not found: " + watch);
  return open_checked(watch, "Could not open vault folder: ");
}

Reply open_profile_file(const Args&, const CallEnv& env) {
  auto guard = env.context()->lock();
  if (!guard) return common::Err(std::move(guard).error());
  const fs::path profile = fs::path((*guard)->watch_path) / "profile.md";
  if (!regular_file(profile))
    return common::Err(std::string("Profile file not found yet \u2014 it's created once the vault starts."));
  return open_checked(profile, "Could not open profile file: ");
}

// The folder comes from the platform's configuration directory, so neither the context nor its
// lock is needed.
Reply facts_file_open(const Args&, const CallEnv&) {
  const fs::path file = facts_folder() / db::facts_mirror::kFactsFileName;
  if (!regular_file(file)) return common::Err(std::string("There is no facts file yet \u2014 export it first."));
  return open_checked(file, "Could not open the facts file: ");
}

Reply open_external_url(const Args& args, const CallEnv&) {
  const std::string& url = args.text("url");
  // Web addresses only: any other scheme could start a program of the
  // desktop's choosing with text an agent wrote.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return common::Err(std::string(kRefusedUrlError));
  auto opened = open_with_desktop(url);
  if (!opened) return common::Err("Could not open URL: " + opened.error());
  return common::Json(nullptr);
}

}  // namespace desktop::commands
