// E-books: an EPUB is a ZIP archive whose "META-INF/container.xml" names the
// package document (OPF); the package holds the metadata (Dublin Core title
// and creator), the manifest (id -> resource path, relative to the package's
// folder, percent-encoded) and the spine (the reading order, as manifest
// ids). Every part, the chapters included, is read through the bounded entry
// read, after the pre-flight check of the declared sizes; each spine part
// once, all within one document budget.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/sheet_xml.hpp"
#include "ingestion/extract/zip_documents.hpp"
#include "ingestion/extract/zip_guard.hpp"

namespace ingestion {

namespace {

using common::Err;

constexpr std::string_view kOpfNs = "http://www.idpf.org/2007/opf";
constexpr std::string_view kDcNs = "http://purl.org/dc/elements/1.1/";

struct Package {
  std::optional<std::string> title;
  std::optional<std::string> creator;
  std::map<std::string, std::string> resources;  // manifest id -> archive entry name
  std::vector<std::string> spine;                // manifest ids in reading order
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A manifest href resolved against the package's folder: percent escapes
// decoded, any fragment dropped, "." and ".." components applied (never
// above the archive's root).
std::string resolve_href(std::string_view base_folder, std::string_view href) {
  href = href.substr(0, href.find('#'));
  std::string decoded;
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size() && hex_value(href[i + 1]) >= 0 && hex_value(href[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(href[i + 1]) * 16 + hex_value(href[i + 2]));
      i += 2;
    } else {
      decoded += href[i];
    }
  }
  const std::string joined = decoded.starts_with('/') ? decoded.substr(1) : std::string(base_folder) + decoded;
  std::vector<std::string_view> parts;
  for (std::string_view part : db::path_components(joined)) {
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The text content of the current element (its text and CDATA children).
common::Result<std::string, std::string> element_text(sheet_xml::EntryParser& parser) {
  std::string text;
  if (parser.is_empty_element()) return text;
  const int depth = parser.depth();
  while (true) {
    TRY_ASSIGN(bool more, parser.next());
    if (!more) break;
    if (parser.is_end() && parser.depth() == depth) break;
    if (parser.is_text()) text += parser.value();
  }
  return std::string(common::trim(text));
}

common::Result<std::string, std::string> package_path(zip_t* zip) {
  TRY_ASSIGN(auto parser, sheet_xml::EntryParser::open(zip, "META-INF/container.xml"));
  while (true) {
    TRY_ASSIGN(bool more, parser->next());
    if (!more) break;
    if (parser->is_start() && parser->local_name() == "rootfile") {
      auto full_path = parser->attribute("full-path");
      if (full_path && !full_path->empty()) return *full_path;
    }
  }
  return Err(std::string("META-INF/container.xml names no package document"));
}

common::Result<Package, std::string> read_package(zip_t* zip) {
  TRY_ASSIGN(std::string opf, package_path(zip));
  const std::size_t slash = opf.rfind('/');
  const std::string base_folder = slash == std::string::npos ? std::string() : opf.substr(0, slash + 1);
  TRY_ASSIGN(auto parser, sheet_xml::EntryParser::open(zip, opf));
  Package package;
  bool in_metadata = false;
  while (true) {
    TRY_ASSIGN(bool more, parser->next());
    if (!more) break;
    const std::string_view name = parser->local_name();
    const std::string_view ns = parser->namespace_uri();
    if (parser->is_end()) {
      if (name == "metadata") in_metadata = false;
      continue;
    }
    if (!parser->is_start()) continue;
    if (ns == kOpfNs && name == "metadata") {
      in_metadata = !parser->is_empty_element();
    } else if (in_metadata && ns == kDcNs && (name == "title" || name == "creator")) {
      auto& slot = name == "title" ? package.title : package.creator;
      TRY_ASSIGN(std::string value, element_text(*parser));
      if (!slot) slot = std::move(value);
    } else if (ns == kOpfNs && name == "item") {
      auto id = parser->attribute("id");
      auto href = parser->attribute("href");
      if (id && href) package.resources.emplace(*id, resolve_href(base_folder, *href));
    } else if (ns == kOpfNs && name == "itemref") {
      if (auto idref = parser->attribute("idref")) package.spine.push_back(*idref);
    }
  }
  return package;
}

}  // namespace

DocumentText extract_epub(const std::string& path) {
  common::log_detail("Extracting EPUB file: {}", path);
  TRY(check_zip_entries_within_size_cap(path));

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Err(IngestionError::document_extraction(path, fmt::format("Failed to open EPUB: {}", std::strerror(errno))));
  auto archive = ZipArchive::open_fd(fd);
  if (!archive)
    return Err(IngestionError::document_extraction(path, fmt::format("Failed to open EPUB: {}", archive.error())));
  zip_t* zip = archive->raw();
  auto package = read_package(zip);
  if (!package)
    return Err(IngestionError::document_extraction(path, fmt::format("Failed to open EPUB: {}", package.error())));

  std::string text;
  if (package->title) text += fmt::format("Title: {}\n\n", *package->title);
  if (package->creator) text += fmt::format("Author: {}\n\n", *package->creator);
  // A spine may list one chapter many times (or two ids may name the same
  // part): each part is read once, and all of them within one budget.
  std::set<std::string> read_parts;
  ZipBudget budget;
  for (const std::string& id : package->spine) {
    auto resource = package->resources.find(id);
    if (resource == package->resources.end()) break;
    if (!read_parts.insert(resource->second).second) continue;
    auto entry = ZipEntry::open_name(zip, resource->second);
    if (!entry) break;
    auto bytes = read_zip_entry_bytes_bounded(std::move(entry).value(), resource->second, budget);
    if (!bytes) break;
    if (!common::is_valid_utf8(*bytes)) continue;
    std::string chapter = extract_text_from_html_string(*bytes);
    bytes.reset();
    if (common::trim(chapter).empty()) continue;
    if (text.size() + chapter.size() > kDocumentTextCap) {
      text += utf8_cut(chapter, kDocumentTextCap - std::min(kDocumentTextCap, text.size()));
      common::log_error("Warning: EPUB {} gives more than {} bytes of text \u2014 the rest of its text is left out",
                        path, kDocumentTextCap);
      break;
    }
    text += chapter;
    text += "\n\n";
  }
  return text;
}

}  // namespace ingestion
