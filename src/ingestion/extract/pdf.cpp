/*
 * Loads a PDF through poppler and joins its pages' text into one UTF-8 string, or returns a
 * failure whose flag tells a file that does not open from a locked one.
 */
#include "ingestion/extract/pdf.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace ingestion {

namespace {
void silent(const std::string&, void*) {}
}  // namespace

common::Result<std::string, PdfFailure> extract_pdf_text(const std::string& path) {
  static std::once_flag quiet;
  // The reader's own diagnostics would flood the console for damaged files;
  // the failure is reported once by the caller.
  std::call_once(quiet, [] { poppler::set_debug_error_function(silent, nullptr); });
  std::error_code ec;
  // With `ec` passed, a filesystem error does not throw; a directory sets none and gets the fixed
  // message.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return common::Err(PdfFailure{true, ec ? ec.message() : "not a readable file"});
  }
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return common::Err(PdfFailure{true, "the PDF reader could not parse the document"});
  if (doc->is_locked()) return common::Err(PdfFailure{false, "the document is encrypted"});
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array bytes = page->text().to_utf8();
    // Pages "A", "" and "C" give "A\n\nC"; a page that cannot be created adds no line feed.
    if (i) text += '\n';
    text.append(bytes.begin(), bytes.end());
  }
  return text;
}

}  // namespace ingestion
