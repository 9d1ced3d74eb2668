#include "ingestion/concepts/okf_parse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/okf_frontmatter.hpp"

namespace ingestion::okf_sync {
namespace {

OkfResult<std::string> read_utf8(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Err(OkfError(OkfError::Kind::Io, std::strerror(errno)));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return common::Err(OkfError(OkfError::Kind::Io, std::strerror(err)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (common::utf8_lossy(content) != content)
    return common::Err(OkfError(OkfError::Kind::Io, "stream did not contain valid UTF-8"));
  return content;
}

// The components of a path as written: repeated and trailing separators and
// "." steps (other than a leading one) dropped, ".." kept.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !(out.empty() && start == 0))) out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size())
    out.append(text, start, at - start);
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

OkfResult<OkfDocument> parse_okf_file(const std::string& file_path, const std::string& watched_folder) {
  TRY_ASSIGN(std::string text, read_utf8(file_path));
  const std::vector<std::string> file_parts = components(file_path);
  const std::vector<std::string> root_parts = components(watched_folder);
  bool under = file_parts.size() >= root_parts.size();
  for (std::size_t i = 0; under && i < root_parts.size(); ++i) under = file_parts[i] == root_parts[i];
  if (!under) return common::Err(OkfError(OkfError::Kind::InvalidStructure, "File not in bundle: prefix not found"));

  std::string concept_id;
  for (std::size_t i = root_parts.size(); i < file_parts.size(); ++i) {
    std::string part = file_parts[i];
    if (i + 1 == file_parts.size()) {
      // Only the last extension goes; a name whose only dot leads has none.
      const std::size_t dot = part.rfind('.');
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
    if (close == npos || (next_open != npos && next_open < close)) {
      scan = open + 1;
      continue;
    }
    const std::size_t target_start = close + 2;
    const std::size_t paren = first_from(next_paren, ")", target_start);
    const std::size_t bracket = body.find('[', target_start);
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
    scan = paren + 1;
  }
  return links;
}

std::string link_target_concept_id(std::string_view target) {
  std::string id = replace_all(replace_all(std::string(target), "../"), "./");
  while (id.ends_with(".md")) id.erase(id.size() - 3);
  return id;
}

}  // namespace ingestion::okf_sync
