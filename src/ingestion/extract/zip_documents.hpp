// Text out of the documents that are ZIP archives of XML or HTML parts:
// Word, PowerPoint, OpenDocument text and presentation, and e-books.
//
// Every part is read through the bounded entry read (zip_guard.hpp); the
// e-book reader also runs the pre-flight size check first. Each extractor
// yields the file's text (possibly empty) or a document-extraction error that
// carries `path` as given. Diagnostics go to standard output and error.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

using DocumentText = common::Result<std::string, IngestionError>;

// "word/document.xml": the text of its "t" elements.
DocumentText extract_docx(const std::string& path);

// Slides, then notes pages, slide layouts, slide masters and diagram data,
// each non-empty part as " [Slide] text \n" (or Notes, Part).
DocumentText extract_pptx(const std::string& path);

// "content.xml" of an OpenDocument text; missing content is an error.
DocumentText extract_odt(const std::string& path);

// "content.xml" of an OpenDocument presentation; missing content is no text.
DocumentText extract_odp(const std::string& path);

// Title and author lines, then each spine chapter's text. Files named .mobi
// are read the same way (a real MOBI file is no ZIP archive and fails).
DocumentText extract_epub(const std::string& path);

// Every ASCII digit of the name, in order, read as one decimal number; 0
// when there is none or the number does not fit 64 bits.
std::uint64_t slide_sort_key(std::string_view name);

// The slide, notes, layout, master and diagram-data parts of a presentation,
// slides first, each group in part-number order (directory order on ties).
std::vector<std::string> collect_pptx_xml_entries(zip_t* zip);

// The paragraphs and headings (list items and table cells included) of an
// OpenDocument "content.xml", one per line; spaces, tabs and line breaks
// kept; deleted text of tracked changes left out. Never fails.
std::string extract_text_from_odf_content(std::string_view xml);

}  // namespace ingestion
