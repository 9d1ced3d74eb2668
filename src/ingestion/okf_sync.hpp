// Concept files: Markdown files of the vault that open with YAML front matter
// and stand for one graph entity each, whose id is the file's path below the
// vault without ".md" (for example "people/alice").
//
// Here: the error type, the id tests, the bundle test and the write-back
// that start-up hands to storage for entity upserts. The file format, its reader and
// writer live in ingestion/concepts/.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ingestion::okf_sync {

class OkfError {
 public:
  enum class Kind { YamlParse, MarkdownParse, Io, InvalidStructure, BackupFailed };
  OkfError() = default;
  OkfError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  Kind kind_ = Kind::InvalidStructure;
  std::string text_;
};

template <class T>
using OkfResult = common::Result<T, OkfError>;

// True when the id contains "/", does not end with ".md", and its last path
// component has no file extension (a leading dot alone is no extension).
bool is_okf_concept_id(std::string_view entity_id);

// The id with every "\" turned into "/", or InvalidStructure when it is empty,
// longer than 255 bytes, starts with ".", is not relative, has a ".."
// component or a drive-letter prefix, or holds a line feed, carriage return or
// NUL. Every concept file path is formed from an id that passed this test, so
// an id can never name a file outside the vault.
OkfResult<std::string> validate_concept_id(std::string_view concept_id);

// Whether `text` opens with front matter: "---" and a line end.
bool opens_with_front_matter(std::string_view text);

// Whether the file's whole content is UTF-8 text opening with front matter;
// false when it cannot be read.
bool is_front_matter_file(const std::filesystem::path& file);

// True when `folder` is an existing folder below which (links not followed,
// ignored folders such as ".git" or "node_modules" not entered) some "*.md"
// regular file is UTF-8 text opening with front matter ("---" and a line end).
bool is_okf_bundle(const std::string& folder);

// Brings the concept file of `entity_id` under `vault_folder` in step with the
// entity: its front matter is written anew from the type, name and metadata,
// its body stays (a new file gets a heading). Writes only when the bytes
// change, setting the old file aside first and replacing it atomically.
// Refuses ids that fail validate_concept_id or whose file would resolve
// outside `vault_folder`, and existing files that do not parse.
OkfResult<void> update_okf_file(const std::string& vault_folder, std::string_view entity_id,
                                std::string_view entity_type, std::string_view display_name,
                                const std::optional<common::Json>& metadata);

// Installs the write-back as storage's entity-upsert hook: after an upsert of
// a concept id, while the vault in the runtime paths is a concept bundle, the
// entity's file is brought in step; a refusal or failure is printed as a
// warning and the upsert still succeeds.
void install_concept_write_back();

}  // namespace ingestion::okf_sync
