// Word, PowerPoint and OpenDocument text and presentation files.
//
// Each is opened with the retrying open, its main part (or, for PowerPoint,
// each part in turn) is read through the bounded entry read, within one
// budget per document, and converted to text; only the growing text is kept
// in memory. A part that is refused
// by the bounded read counts as absent.
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"
#include "ingestion/extract/file_open.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/zip_documents.hpp"
#include "ingestion/extract/zip_guard.hpp"

namespace ingestion {

namespace {

using common::Err;

// Opens `path` as an archive; the messages name the document kind.
common::Result<ZipArchive, IngestionError> open_document_archive(const std::string& path, std::string_view kind) {
  auto file = open_file_with_retry(path);
  if (!file)
    return Err(IngestionError::document_extraction(
        path, fmt::format("Cannot open {} file: {}", kind, file.error().message())));
  auto archive = ZipArchive::open_fd(file->release());
  if (!archive)
    return Err(
        IngestionError::document_extraction(path, fmt::format("Invalid {} zip archive: {}", kind, archive.error())));
  return std::move(archive).value();
}

int part_group(std::string_view name) {
  if (name.find("/slides/slide") != std::string_view::npos) return 0;
  if (name.find("/notesSlides/") != std::string_view::npos) return 1;
  if (name.find("/slideLayouts/") != std::string_view::npos) return 2;
  if (name.find("/slideMasters/") != std::string_view::npos) return 3;
  return 4;
}

std::string_view part_label(std::string_view name) {
  if (name.find("/slides/slide") != std::string_view::npos) return "Slide";
  if (name.find("/notesSlides/") != std::string_view::npos) return "Notes";
  return "Part";
}

bool is_xml_part(std::string_view name) {
  return name.ends_with(".xml") && name.find("/_rels/") == std::string_view::npos;
}

bool is_presentation_part(std::string_view name) {
  if (!is_xml_part(name)) return false;
  for (std::string_view prefix : {"ppt/slides/slide", "ppt/notesSlides/notesSlide", "ppt/slideLayouts/slideLayout",
                                  "ppt/slideMasters/slideMaster", "ppt/diagrams/data"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The names of the entries that open and satisfy `keep`, in directory order.
template <class Keep>
std::vector<std::string> entry_names(zip_t* zip, Keep keep) {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    auto entry = ZipEntry::open_index(zip, static_cast<zip_uint64_t>(index));
    if (!entry) continue;
    if (keep(std::string_view(entry->name()))) names.push_back(entry->name());
  }
  return names;
}

// The main part of an OpenDocument file, or nothing when the archive has no
// readable "content.xml" (the message is the reader's text).
common::Result<std::optional<std::string>, std::string> read_content_xml(zip_t* zip) {
  auto entry = ZipEntry::open_name(zip, "content.xml");
  if (!entry) return Err(entry.error());
  ZipBudget budget;
  return read_zip_entry_bounded(std::move(entry).value(), "content.xml", budget);
}

// ---- OpenDocument content ----

constexpr std::string_view kOdfTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

void ignore_errors(void*, xmlErrorPtr) {}

std::string_view view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends character data the way OpenDocument lays it out: every run of
// white space is one space, and a paragraph does not start with one.
void append_collapsed(std::string& out, std::string_view text, std::size_t paragraph_start) {
  for (char c : text) {
    if (is_xml_space(c)) {
      if (out.size() > paragraph_start && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
}

void end_paragraph(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += '\n';
}

}  // namespace

std::string extract_text_from_odf_content(std::string_view xml) {
  std::string out;
  if (xml.empty() || xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return out;
  // No network, no entity loading: the document is untrusted. Recovery
  // keeps the text before a damaged tag.
  xmlTextReaderPtr reader =
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!reader) return out;
  xmlTextReaderSetStructuredErrorHandler(reader, ignore_errors, nullptr);

  int paragraph_depth = 0;          // open text:p / text:h elements
  std::size_t paragraph_start = 0;  // where the outermost open paragraph began
  int skip_depth = -1;              // inside text:tracked-changes when >= 0
  while (xmlTextReaderRead(reader) == 1) {
    const int type = xmlTextReaderNodeType(reader);
    const int depth = xmlTextReaderDepth(reader);
    if (skip_depth >= 0) {
      if (type == XML_READER_TYPE_END_ELEMENT && depth == skip_depth) skip_depth = -1;
      continue;
    }
    const bool text_ns = view(xmlTextReaderConstNamespaceUri(reader)) == kOdfTextNs;
    const std::string_view name = view(xmlTextReaderConstLocalName(reader));
    if (type == XML_READER_TYPE_ELEMENT && text_ns) {
      const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
      if (name == "tracked-changes") {
        if (!empty) skip_depth = depth;
      } else if (name == "p" || name == "h") {
        if (empty) {
          end_paragraph(out);
        } else {
          if (paragraph_depth++ == 0) paragraph_start = out.size();
        }
      } else if (paragraph_depth > 0 && name == "s") {
        long count = 1;
        if (xmlChar* c = xmlTextReaderGetAttributeNs(reader, BAD_CAST "c", BAD_CAST kOdfTextNs.data())) {
          count = std::clamp(std::strtol(reinterpret_cast<const char*>(c), nullptr, 10), 1L, 1000L);
          xmlFree(c);
        }
        out.append(static_cast<std::size_t>(count), ' ');
      } else if (paragraph_depth > 0 && name == "tab") {
        out += '\t';
      } else if (paragraph_depth > 0 && name == "line-break") {
        out += '\n';
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT && text_ns && (name == "p" || name == "h")) {
      if (paragraph_depth > 0) {
        --paragraph_depth;
        end_paragraph(out);
      }
    } else if (paragraph_depth > 0 &&
               (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE)) {
      append_collapsed(out, view(xmlTextReaderConstValue(reader)), paragraph_start);
    }
  }
  xmlFreeTextReader(reader);
  return out;
}

std::uint64_t slide_sort_key(std::string_view name) {
  std::uint64_t value = 0;
  bool any = false;
  for (char c : name) {
    if (c < '0' || c > '9') continue;
    any = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return any ? value : 0;
}

std::vector<std::string> collect_pptx_xml_entries(zip_t* zip) {
  std::vector<std::string> names = entry_names(zip, is_presentation_part);
  if (names.size() >= 2) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const int group_a = part_group(a), group_b = part_group(b);
      if (group_a != group_b) return group_a < group_b;
      if (group_a == 4) return false;  // diagram data keeps directory order
      return slide_sort_key(a) < slide_sort_key(b);
    });
  }
  return names;
}

namespace {

// The text of a Word or PowerPoint part, streamed out of the archive into
// the parser; `text_left` is what the document may still give.
struct PartText {
  std::string text;
  bool read = false;  // false: refused before anything was read
  bool cut = false;   // text was left out for want of room
};

PartText stream_part_text(ZipEntry entry, const std::string& label, ZipBudget& budget, std::size_t text_left) {
  XmlTextStream stream(text_left);
  PartText out;
  out.read = stream_zip_entry_bounded(std::move(entry), label, budget,
                                      [&](std::string_view piece) { return stream.feed(piece); });
  out.text = stream.finish();
  out.cut = stream.cut();
  return out;
}

void warn_text_cut(std::string_view kind, const std::string& path) {
  common::log_error("Warning: {} {} gives more than {} bytes of text \u2014 the rest of its text is left out", kind,
                    path, kDocumentTextCap);
}

}  // namespace

DocumentText extract_docx(const std::string& path) {
  common::log_detail("Extracting DOCX with libzip and the libxml2 reader: {}", path);
  TRY_ASSIGN(ZipArchive archive, open_document_archive(path, "DOCX"));
  auto entry = ZipEntry::open_name(archive.raw(), "word/document.xml");
  if (!entry)
    return Err(IngestionError::document_extraction(path, "Missing word/document.xml inside DOCX: " + entry.error()));
  ZipBudget budget;
  PartText part = stream_part_text(std::move(entry).value(), "word/document.xml", budget, kDocumentTextCap);
  if (!part.read) {
    common::log_error(
        "Warning: DOCX {} degraded to empty content \u2014 word/document.xml exceeded the extraction "
        "size cap",
        path);
  }
  if (part.cut) warn_text_cut("DOCX", path);
  return std::move(part.text);
}

DocumentText extract_pptx(const std::string& path) {
  common::log_detail("Extracting PPTX with libzip and the libxml2 reader, slide by slide: {}", path);
  TRY_ASSIGN(ZipArchive archive, open_document_archive(path, "PPTX"));
  zip_t* zip = archive.raw();
  std::vector<std::string> parts = collect_pptx_xml_entries(zip);
  if (parts.empty()) {
    common::log_error("No slide XML found in PPTX {}; scanning all ppt/*.xml entries", path);
    parts = entry_names(zip, [](std::string_view name) { return name.starts_with("ppt/") && is_xml_part(name); });
  }
  std::string text;
  // One budget for all the parts: each may be under the entry cap while
  // together they would inflate to gigabytes, or give gigabytes of text.
  ZipBudget budget;
  for (const std::string& name : parts) {
    auto entry = ZipEntry::open_name(zip, name);
    if (!entry) continue;
    const std::size_t left = kDocumentTextCap - std::min(kDocumentTextCap, text.size());
    PartText part = stream_part_text(std::move(entry).value(), name, budget, left);
    const std::string_view trimmed = common::trim(part.text);
    if (!trimmed.empty()) text += fmt::format(" [{}] {} \n", part_label(name), trimmed);
    if (part.cut || text.size() >= kDocumentTextCap) {
      warn_text_cut("PPTX", path);
      break;
    }
  }
  return text;
}

DocumentText extract_odt(const std::string& path) {
  common::log_detail("Extracting ODT file: {}", path);
  TRY_ASSIGN(ZipArchive archive, open_document_archive(path, "ODT"));
  auto xml = read_content_xml(archive.raw());
  if (!xml) return Err(IngestionError::document_extraction(path, "Missing content.xml inside ODT: " + xml.error()));
  if (!*xml) {
    common::log_error("Warning: ODT {} degraded to empty content \u2014 content.xml exceeded the extraction size cap",
                      path);
    return std::string();
  }
  return extract_text_from_odf_content(**xml);
}

DocumentText extract_odp(const std::string& path) {
  common::log_detail("Extracting ODP file: {}", path);
  TRY_ASSIGN(ZipArchive archive, open_document_archive(path, "ODP"));
  auto xml = read_content_xml(archive.raw());
  if (!xml) return std::string();  // a presentation without content is indexed by name
  if (!*xml) {
    common::log_error("Warning: ODP {} skipped content.xml \u2014 exceeded the extraction size cap", path);
    return std::string();
  }
  return extract_text_from_odf_content(**xml);
}

}  // namespace ingestion
