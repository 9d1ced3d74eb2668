/*
 * Loads a file into a string for indexing, deciding by size before opening it. read_text_lossy
 * passes the size from stat to oversize_stub, which builds its text through metadata_stub and
 * stub_file_name. Failures come back as document-extraction errors carrying the errno text, while
 * an oversize file counts as success.
 */
#include "ingestion/extract/text.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace ingestion {

std::string stub_file_name(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  // A path ending in a slash, such as "docs/", has an empty filename.
  if (name.empty() || name == "." || name == "..") return std::string(path);
  return name;
}

std::string metadata_stub(std::string_view path, std::string_view note) {
  return fmt::format(
      "Document: {}\nThis file was indexed but automated text extraction returned little or no content. {}",
      stub_file_name(path), note);
}

std::optional<std::string> oversize_stub(const std::string& path, std::uint64_t length) {
  // The cap is inclusive: 52428800 bytes pass, 52428801 give the stub.
  if (length <= kIngestionSizeCap) return std::nullopt;
  common::log_error(
      "Warning: {} is {} bytes, exceeding the {} byte ingestion cap \u2014 indexing a metadata stub instead of "
      "reading the full file into memory",
      path, length, kIngestionSizeCap);
  return metadata_stub(path, fmt::format("The file is {} bytes, over the {} byte size limit for full-text indexing.",
                                         length, kIngestionSizeCap));
}

common::Result<std::string, IngestionError> read_text_lossy(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return common::Err(IngestionError::document_extraction(path, std::strerror(errno)));
  }
  if (auto stub = oversize_stub(path, static_cast<std::uint64_t>(st.st_size))) return std::move(*stub);
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Err(IngestionError::document_extraction(path, std::strerror(errno)));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  // A short last block fails the read but leaves gcount above zero, so it is still appended; the
  // next pass gets zero and stops.
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  // Normal end of file sets failbit too, so only badbit counts as an error.
  if (in.bad()) return common::Err(IngestionError::document_extraction(path, std::strerror(errno)));
  if (common::is_valid_utf8(bytes)) return bytes;
  return common::utf8_lossy(bytes);
}

}  // namespace ingestion
