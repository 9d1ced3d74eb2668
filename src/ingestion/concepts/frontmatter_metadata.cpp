/*
 * Converts front matter into the JSON metadata of an entity and builds front matter again from an
 * entity's type, name and metadata. The type is not put into the metadata, so the way back takes
 * it as a separate argument. Unknown keys pass through both ways as extra keys.
 */
#include "ingestion/concepts/frontmatter_metadata.hpp"

#include <array>

namespace ingestion {

common::Json frontmatter_to_metadata(const okf_sync::OkfFrontmatter& frontmatter) {
  common::Json metadata = common::Json::object();
  // Absent or empty fields leave no key behind, rather than a null or an empty list.
  if (frontmatter.title) metadata["title"] = *frontmatter.title;
  if (frontmatter.description) metadata["description"] = *frontmatter.description;
  if (!frontmatter.tags.empty()) metadata["tags"] = frontmatter.tags;
  if (!frontmatter.resources.empty()) {
    common::Json resources = common::Json::array();
    for (const auto& resource : frontmatter.resources) {
      common::Json item = {{"url", resource.url}};
      if (resource.type) item["type"] = *resource.type;
      if (resource.description) item["description"] = *resource.description;
      resources.push_back(std::move(item));
    }
    metadata["resources"] = std::move(resources);
  }
  // Runs last, so an extra key with the same name as one set above would replace its value.
  for (const auto& [key, value] : frontmatter.extra.items()) metadata[key] = value;
  return metadata;
}

}  // namespace ingestion

namespace ingestion::okf_sync {
namespace {

// Keys the front matter holds in its own fields. "type" and "resource" are
// among them: kept as extra keys they would be written a second time, and a
// file with a repeated key can no longer be read.
constexpr std::array<std::string_view, 6> kOwnKeys = {"tags", "title", "resources", "description", "type", "resource"};

bool is_own_key(std::string_view key) {
  for (auto own : kOwnKeys)
    if (own == key) return true;
  return false;
}

// A value of another kind is treated like a missing one, so a numeric description is dropped and
// not converted.
std::optional<std::string> string_member(const common::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

OkfFrontmatter metadata_to_frontmatter(std::string_view entity_type, std::string_view name,
                                       const std::optional<common::Json>& metadata) {
  OkfFrontmatter out;
  out.type = std::string(entity_type);
  // The name wins over the metadata: with name "B" and a metadata title "A" the title is "B", and
  // "A" is not kept as an extra key either.
  out.title = std::string(name);
  // Missing metadata, or metadata that is not an object, still gives usable front matter with type
  // and title.
  if (!metadata || !metadata->is_object()) return out;
  const common::Json& object = *metadata;
  out.description = string_member(object, "description");
  if (auto tags = object.find("tags"); tags != object.end() && tags->is_array()) {
    for (const auto& tag : *tags)
      if (tag.is_string()) out.tags.push_back(tag.get<std::string>());
  }
  if (auto resources = object.find("resources"); resources != object.end() && resources->is_array()) {
    for (const auto& item : *resources) {
      if (!item.is_object()) continue;
      auto url = string_member(item, "url");
      // The url is the one required member; an item without it is skipped, while a missing type or
      // description stays unset.
      if (!url) continue;
      out.resources.push_back({std::move(*url), string_member(item, "type"), string_member(item, "description")});
    }
  }
  // Own keys are left out whatever their kind: "tags" holding a plain string is neither read above
  // nor kept here.
  for (const auto& [key, value] : object.items())
    if (!is_own_key(key)) out.extra[key] = value;
  return out;
}

}  // namespace ingestion::okf_sync
