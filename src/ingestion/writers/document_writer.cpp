/*
 * Creates, replaces and extends text documents in the vault along one path: checked_target vets
 * the name and gives the full path, backup_before_overwrite moves any old version away, and
 * write_replacing creates the new file or puts the old one back. The order matters, because the
 * new file is created exclusively and needs its name free. Nothing is shared between calls, so
 * whatever a caller must know, such as where the old version went, is in the returned JSON.
 */
#include "ingestion/writers/document_writer.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/text.hpp"
#include "ingestion/writers/backup.hpp"
#include "ingestion/writers/file_names.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexNote = "File will be indexed automatically by vault watcher";
constexpr const char* kReindexNote = "File will be re-indexed automatically by vault watcher";
constexpr const char* kKeptSuffix = ". The previous version was kept at backup_path.";

common::Err<IngestionError> refuse(std::string_view filename, std::string message) {
  return common::Err(IngestionError::document_extraction(std::string(filename), std::move(message)));
}

// Name, extension and real location, in this order.
common::Result<fs::path, IngestionError> checked_target(const fs::path& vault, std::string_view filename) {
  // The name check must pass before the join, which itself refuses nothing.
  TRY(validate_filename(filename));
  TRY(validate_text_document_extension(filename));
  fs::path path = join_vault_path(vault, filename);
  // The text checks cannot see links: "notes/a.md" passes them even when "notes" is a link leading
  // out of the vault.
  if (!target_inside_vault(vault, path)) return refuse(filename, kOutsideVaultRefusal);
  return path;
}

// Writes the new content; on failure the set-aside version goes back.
common::Result<void, IngestionError> write_replacing(const fs::path& path, std::string_view filename,
                                                     std::string_view content, const std::optional<std::string>& backup,
                                                     const char* failure) {
  auto written = write_new_file(path, content);
  if (written) return {};
  // The rename also replaces anything a failed write may have left at the path. Its result is
  // ignored, and the caller gets the write error either way.
  if (backup) restore_backup(*backup, path);
  return refuse(filename, fmt::format("{}: {}", failure, written.error()));
}

common::Json result_object(const fs::path& path, std::string_view filename, std::size_t size_bytes) {
  common::Json out = common::Json::object();
  out["status"] = "success";
  out["path"] = common::utf8_lossy(path.string());
  out["filename"] = std::string(filename);
  out["size_bytes"] = size_bytes;
  return out;
}

}  // namespace

// With `overwrite` false an existing target is refused before anything is moved. With it true, an
// old version is set aside and reported as backup_path; a path where nothing exists yields no
// backup and no such field.
WriteResult create_document(const fs::path& vault, std::string_view filename, std::string_view content,
                            bool overwrite) {
  TRY_ASSIGN(fs::path path, checked_target(vault, filename));
  if (!overwrite && exists_following_links(path))
    return refuse(filename, fmt::format("File already exists: {}. Pass overwrite: true to replace it, or use "
                                        "update_document.",
                                        filename));
  TRY_ASSIGN(std::optional<std::string> backup, backup_before_overwrite(path));
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) {
    // The old version has already been moved by now, so this early return has to put it back
    // itself; write_replacing does so only for its own failure.
    if (backup) restore_backup(*backup, path);
    return refuse(filename, "Failed to create parent directories: " + ec.message());
  }
  TRY(write_replacing(path, filename, content, backup, "Failed to write file"));

  common::Json out = result_object(path, filename, content.size());
  out["note"] = backup ? std::string(kIndexNote) + kKeptSuffix : kIndexNote;
  if (backup) out["backup_path"] = common::utf8_lossy(*backup);
  return out;
}

// Creates no folders: the target was just found to exist, so its parent does too.
WriteResult update_document(const fs::path& vault, std::string_view filename, std::string_view content) {
  TRY_ASSIGN(fs::path path, checked_target(vault, filename));
  // Links are followed, so a dangling link counts as not found.
  if (!exists_following_links(path))
    return refuse(filename, fmt::format("File not found: {}. Use create_document to create new files.", filename));
  TRY_ASSIGN(std::optional<std::string> backup, backup_before_overwrite(path));
  TRY(write_replacing(path, filename, content, backup, "Failed to update file"));

  common::Json out = result_object(path, filename, content.size());
  out["note"] = backup ? std::string(kReindexNote) + kKeptSuffix : kReindexNote;
  if (backup) out["backup_path"] = common::utf8_lossy(*backup);
  return out;
}

// Rewrites the document whole instead of extending it in place, so the earlier version survives as
// a backup and a failed write can be undone. The existing text and the new content are both held
// in memory.
WriteResult append_document(const fs::path& vault, std::string_view filename, std::string_view content,
                            const std::optional<std::string>& separator) {
  TRY_ASSIGN(fs::path path, checked_target(vault, filename));
  if (!exists_following_links(path))
    return refuse(filename, fmt::format("File not found: {}. Use create_document to create new files.", filename));
  // Has to come before the backup, which renames the file away from this path.
  auto existing = read_whole_file(path);
  if (!existing) return refuse(filename, "Failed to read existing file: " + existing.error());
  // Refused while the file is still in place, so a document in another encoding stays untouched.
  if (!common::is_valid_utf8(*existing))
    return refuse(filename, "Failed to read existing file: stream did not contain valid UTF-8");

  std::string text = std::move(*existing);
  // Existing "a" plus content "b" without a given separator becomes "a\n\nb": size_bytes is 4 and
  // appended_bytes is 1, as the separator is not counted there.
  text += separator ? *separator : std::string(kDefaultAppendSeparator);
  text += content;

  TRY_ASSIGN(std::optional<std::string> backup, backup_before_overwrite(path));
  TRY(write_replacing(path, filename, text, backup, "Failed to append to file"));

  common::Json out = result_object(path, filename, text.size());
  out["appended_bytes"] = content.size();
  out["note"] = kReindexNote;
  if (backup) out["backup_path"] = common::utf8_lossy(*backup);
  return out;
}

}  // namespace ingestion
