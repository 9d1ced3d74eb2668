#include "desktop/commands/facts_file.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "common/text.hpp"
#include "db/facts/verify.hpp"
#include "db/facts_mirror/file.hpp"
#include "db/facts_mirror/import_plan.hpp"
#include "db/provenance.hpp"
#include "db/watch_roots.hpp"
#include "platform/data_dir.hpp"

namespace desktop::commands {

namespace {

std::optional<std::string> read_text_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string bytes = buffer.str();
  if (common::utf8_lossy(bytes) != bytes) return std::nullopt;
  return bytes;
}

}  // namespace

std::vector<std::string> mirror_watched_folders(const std::string& db_path, const std::string& watch_path) {
  std::vector<std::string> watched;
  if (auto roots = db::list_watch_roots(db_path))
    for (const auto& root : *roots)
      if (root.contains("root_id") && root["root_id"].is_string()) watched.push_back(root["root_id"].get<std::string>());
  watched.push_back(watch_path);
  return watched;
}

std::filesystem::path facts_folder() { return platform::config_base_dir() / kFactsFolderName; }

BodyResult facts_file_export(const MirrorContext& ctx, bool force) {
  return json_or_unredacted(db::facts_mirror::export_facts(ctx.db_path, facts_folder(), ctx.watched, force));
}

BodyResult facts_file_preview(const MirrorContext& ctx) {
  return json_or_unredacted(db::facts_mirror::preview_import(ctx.db_path, facts_folder(), ctx.watched));
}

BodyResult facts_file_apply(const MirrorContext& ctx, const std::string& digest) {
  return json_or_unredacted(db::facts_mirror::apply_import(ctx.db_path, facts_folder(), ctx.watched, digest));
}

BodyResult check_generated_document(const std::string& db_path, const std::string& file_path) {
  const auto text = read_text_file(file_path);
  if (!text) return common::Err(std::string("that file is missing or not readable as text"));
  const bool derived = db::is_document_derived(db_path, file_path);
  return json_or_display(db::facts::verify_document(db_path, *text, derived, std::nullopt));
}

}  // namespace desktop::commands
