// The document extractors the watcher runs on every file of the vault. The
// first byte picks the reader, the rest is the file. Nothing may crash,
// hang, leak or allocate without bound, whatever the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/tabular.hpp"
#include "ingestion/extract/text.hpp"
#include "ingestion/extract/zip_documents.hpp"

namespace {

using PathReader = ingestion::DocumentText (*)(const std::string&);

struct Kind {
  const char* extension;
  PathReader read;
};

constexpr Kind kArchives[] = {
    {".docx", ingestion::extract_docx}, {".pptx", ingestion::extract_pptx}, {".odt", ingestion::extract_odt},
    {".odp", ingestion::extract_odp},   {".epub", ingestion::extract_epub},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0] % 12;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  const std::string_view text(reinterpret_cast<const char*>(body), length);
  if (choice < 5) {
    const Kind& kind = kArchives[choice];
    (void)kind.read(fuzz_support::write_input(std::string("input") + kind.extension, body, length));
  } else if (choice == 5) {
    (void)ingestion::extract_xlsx(fuzz_support::write_input("input.xlsx", body, length));
  } else if (choice == 6) {
    (void)ingestion::extract_ods(fuzz_support::write_input("input.ods", body, length));
  } else if (choice == 7) {
    (void)ingestion::tabular_sheets_from_csv(fuzz_support::write_input("input.csv", body, length));
  } else if (choice == 8) {
    (void)ingestion::extract_text_from_html_string(text);
  } else if (choice == 9) {
    (void)ingestion::extract_text_from_xml(text);
  } else if (choice == 10) {
    (void)ingestion::strip_rtf(text);
  } else {
    (void)ingestion::extract_text_from_odf_content(text);
  }
  return 0;
}
