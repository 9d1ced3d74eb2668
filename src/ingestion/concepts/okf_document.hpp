// The records of a concept file: a Markdown file that opens with YAML front
// matter and stands for one graph entity. Its layout:
//
//   optional white space, "---", the front matter (one YAML mapping),
//   "\n---\n" (or, only when the text has none, "\r\n---\r\n"), the body.
//
// Front-matter keys: "type" (required), "title", "description", "tags" (a
// list of texts), "resource" (singular: a list of {url, type, description});
// every other key is kept, in file order, as a JSON value in `extra`.
// Files this system writes have exactly "---\n", the YAML text, "---\n\n"
// and the body with no line end after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace ingestion::okf_sync {

struct OkfResource {
  std::string url;
  std::optional<std::string> type;
  std::optional<std::string> description;
  bool operator==(const OkfResource&) const = default;
};

struct OkfFrontmatter {
  std::string type;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<OkfResource> resources;  // the key "resource"
  common::Json extra = common::Json::object();
  bool operator==(const OkfFrontmatter&) const = default;
};

// A Markdown link "[text](target)", optionally followed directly by
// "{predicate=NAME}".
struct OkfLink {
  std::string text;
  std::string target;
  std::optional<std::string> predicate;
  bool operator==(const OkfLink&) const = default;
};

struct OkfDocument {
  std::string concept_id;
  OkfFrontmatter frontmatter;
  std::string body;  // trimmed
  std::vector<OkfLink> links;
};

}  // namespace ingestion::okf_sync
