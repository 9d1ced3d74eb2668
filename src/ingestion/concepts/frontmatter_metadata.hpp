// Front matter to entity metadata and back. The metadata object of a concept
// holds, in this order: "title", "description", "tags" (when any),
// "resources" (plural; each {url, type?, description?}, when any), then every
// other front-matter key in file order. Pure.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "ingestion/concepts/okf_document.hpp"

namespace ingestion {

common::Json frontmatter_to_metadata(const okf_sync::OkfFrontmatter& frontmatter);

}  // namespace ingestion

namespace ingestion::okf_sync {

// The front matter to write for an entity: its type and name (as title), and
// from an object of metadata the description, tags and resources of the
// layout above (items of the wrong kind dropped) and every other key as an
// extra key, except "type" and "resource", which the record holds itself.
OkfFrontmatter metadata_to_frontmatter(std::string_view entity_type, std::string_view name,
                                       const std::optional<common::Json>& metadata);

}  // namespace ingestion::okf_sync
