/*
 * Turns one Markdown file with YAML front matter into a record of id, front matter, body and
 * links. The id comes from the path alone, the rest from the text, which is split first so that
 * the YAML reader sees only the front matter and the link scan only the body. The first step that
 * fails ends the parse with its error, so a caller gets a complete document or none. Link targets
 * are kept as written; turning one into a concept id is a separate, purely textual step.
 */
#include "ingestion/concepts/okf_parse.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "ingestion/concepts/utf8_file.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/okf_frontmatter.hpp"

namespace ingestion::okf_sync {
namespace {

// Whether `file` lies in `folder`, component by component as written
// (repeated separators and "." steps aside), and its components below it.
std::optional<std::vector<std::string_view>> components_below(std::string_view folder, std::string_view file) {
  if (folder.starts_with('/') != file.starts_with('/')) return std::nullopt;
  const std::vector<std::string_view> root = db::path_components(folder);
  std::vector<std::string_view> parts = db::path_components(file);
  // The size test must come first, since std::equal reads as many parts as the root has. Whole
  // components are compared, so "/vault2/a.md" is not below "/vault".
  if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root.size()));
  return parts;
}

}  // namespace

OkfResult<OkfDocument> parse_okf_file(const std::string& file_path, const std::string& watched_folder) {
  auto read = read_utf8_file(file_path);
  if (!read) return common::Err(OkfError(OkfError::Kind::Io, std::move(read).error()));
  const std::string text = std::move(read).value();
  const auto below = components_below(watched_folder, file_path);
  if (!below) return common::Err(OkfError(OkfError::Kind::InvalidStructure, "File not in bundle: prefix not found"));

  std::string concept_id;
  for (std::size_t i = 0; i < below->size(); ++i) {
    std::string part((*below)[i]);
    if (i + 1 == below->size()) {
      // Only the last extension goes; a name whose only dot leads has none.
      const std::size_t dot = part.rfind('.');
      // "notes.v2.md" becomes "notes.v2" and ".md" stays whole. ".." needs its own test: its last
      // dot is at 1, so it would be cut to ".".
      if (dot != std::string::npos && dot > 0 && part != "..") part.erase(dot);
    }
    if (!concept_id.empty()) concept_id += '/';
    concept_id += part;
  }
  concept_id = common::utf8_lossy(concept_id);
  for (char& c : concept_id)
    if (c == '\\') c = '/';

  TRY_ASSIGN(auto split, split_frontmatter(text));
  TRY_ASSIGN(OkfFrontmatter frontmatter, read_frontmatter_yaml(split.first));
  OkfDocument document{std::move(concept_id), std::move(frontmatter), std::move(split.second), {}};
  // Scanned from the document's own body, because split.second has been moved from by now.
  document.links = find_okf_links(document.body);
  return document;
}

std::vector<OkfLink> find_okf_links(std::string_view body) {
  constexpr auto npos = std::string_view::npos;
  std::vector<OkfLink> links;
  // The next "](", ")" and "}" only move forward as the scan does, so each is
  // sought again only once the scan has passed it: one pass over the body.
  std::size_t next_close = 0;
  std::size_t next_paren = 0;
  std::size_t next_brace = 0;
  // Right only while `from` never decreases for a given cache. Once npos is stored it stays, as
  // nothing can turn up further on.
  const auto first_from = [&](std::size_t& cached, std::string_view what, std::size_t from) {
    if (cached != npos && cached < from) cached = body.find(what, from);
    return cached;
  };
  next_close = body.find("](");
  next_paren = body.find(')');
  next_brace = body.find('}');
  std::size_t scan = 0;
  for (std::size_t open; (open = body.find('[', scan)) != npos;) {
    const std::size_t close = first_from(next_close, "](", open);
    const std::size_t next_open = body.find('[', open + 1);
    // The innermost "[" wins: "[![alt](img)](url)" gives the one link "alt" to "img".
    if (close == npos || (next_open != npos && next_open < close)) {
      scan = open + 1;
      continue;
    }
    const std::size_t target_start = close + 2;
    const std::size_t paren = first_from(next_paren, ")", target_start);
    const std::size_t bracket = body.find('[', target_start);
    // A "[" inside the target drops this candidate, so "[a](b [c](d)" still yields "c" to "d".
    if (paren == npos || (bracket != npos && bracket < paren)) {
      scan = open + 1;
      continue;
    }
    OkfLink link{std::string(body.substr(open + 1, close - open - 1)),
                 std::string(body.substr(target_start, paren - target_start)), std::nullopt};
    if (paren + 1 < body.size() && body[paren + 1] == '{') {
      const std::size_t brace = first_from(next_brace, "}", paren + 2);
      if (brace != npos) {
        const std::string_view inside = body.substr(paren + 2, brace - paren - 2);
        if (inside.starts_with("predicate="))
          link.predicate = std::string(common::trim(inside.substr(std::string_view("predicate=").size())));
      }
    }
    links.push_back(std::move(link));
    // Resumes after the ")", not the "}", so a link written inside the braces is still found.
    scan = paren + 1;
  }
  return links;
}

std::string link_target_concept_id(std::string_view target) {
  // "../" must go first: removing "./" before it would turn "../a.md" into ".a.md".
  std::string id = common::replace_every(common::replace_every(target, "../", ""), "./", "");
  while (id.ends_with(".md")) id.erase(id.size() - 3);
  return id;
}

}  // namespace ingestion::okf_sync
