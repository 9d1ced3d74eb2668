// Writing a concept back into its file:
//   1. the id is validated, and the file path (folder / id ".md") must stay
//      inside the folder once links are resolved;
//   2. an existing file keeps its body (a file that does not parse is left
//      alone); a new one gets a heading body;
//   3. the content is "---\n" YAML "---\n\n" body; equal bytes end here, which
//      is what stops the watcher, the pipeline and this writer from feeding
//      each other;
//   4. the old file is set aside unless it is what this writer last wrote
//      there, the new one written to a temporary name and renamed into
//      place; when that write fails the old file is put back.
#include <filesystem>

#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "db/entity_upsert_hook.hpp"
#include "ingestion/concepts/frontmatter_metadata.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/concepts/okf_parse.hpp"
#include "ingestion/okf_sync.hpp"
#include "ingestion/writers/backup.hpp"
#include "ingestion/writers/vault_write.hpp"
#include "platform/atomic_file.hpp"

namespace ingestion::okf_sync {

namespace fs = std::filesystem;

OkfResult<void> update_okf_file(const std::string& vault_folder, std::string_view entity_id,
                                std::string_view entity_type, std::string_view display_name,
                                const std::optional<common::Json>& metadata) {
  TRY_ASSIGN(const std::string concept_id, validate_concept_id(entity_id));
  const fs::path file = fs::path(vault_folder) / (concept_id + ".md");
  // An id that passes the text checks may still lead out of the folder
  // through a linked folder or a linked file.
  if (!target_inside_vault(vault_folder, file))
    return common::Err(OkfError(OkfError::Kind::InvalidStructure,
                                "concept_id resolves outside the concept folder: " + std::string(entity_id)));

  std::string body;
  if (exists_following_links(file)) {
    TRY_ASSIGN(OkfDocument existing, parse_okf_file(file.string(), vault_folder));
    body = std::move(existing.body);
  } else {
    body = "# " + std::string(display_name) + "\n\nThis concept was created via Rodazavur Adure MCP.";
  }

  const OkfFrontmatter frontmatter = metadata_to_frontmatter(entity_type, display_name, metadata);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return common::Err(OkfError(OkfError::Kind::Io, ec.message()));
  TRY_ASSIGN(std::string yaml, write_frontmatter_yaml(frontmatter));
  const std::string content = "---\n" + yaml + "---\n\n" + body;

  if (auto current = read_whole_file(file); current && *current == content) return {};

  // Only a version someone else made is worth a copy: this writer's own
  // earlier output is what the entity holds anyway.
  std::optional<std::string> moved;
  if (edited_since_own_write(file, true)) {
    auto set_aside = backup_before_overwrite(file);
    if (!set_aside) return common::Err(OkfError(OkfError::Kind::BackupFailed, set_aside.error().display()));
    moved = *set_aside;
  }
  if (auto written = platform::replace_file_atomically(file, content); !written) {
    // Nothing is left half-written, and the previous version returns to its
    // place rather than surviving only under its set-aside name.
    if (moved) restore_backup(*moved, file);
    return common::Err(OkfError(OkfError::Kind::Io, written.error()));
  }
  note_own_write(file, content);
  return {};
}

void install_concept_write_back() {
  db::set_entity_upsert_hook([](std::string_view entity_id, std::string_view entity_type,
                                std::string_view display_name, const std::optional<common::Json>& metadata) {
    if (!is_okf_concept_id(entity_id)) return;
    auto paths = common::get_runtime_paths();
    if (!paths || !is_okf_bundle(paths->watch_path)) return;
    if (auto written = update_okf_file(paths->watch_path, entity_id, entity_type, display_name, metadata); !written)
      common::log_error("Warning: Failed to write OKF file for {}: {}", entity_id, written.error().display());
  });
}

}  // namespace ingestion::okf_sync
