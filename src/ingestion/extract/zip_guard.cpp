#include "ingestion/extract/zip_guard.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "ingestion/extract/file_open.hpp"

namespace ingestion {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

ZipArchive::~ZipArchive() {
  if (zip_) zip_discard(zip_);
}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (zip_) zip_discard(zip_);
    zip_ = other.zip_;
    other.zip_ = nullptr;
  }
  return *this;
}

common::Result<ZipArchive, std::string> ZipArchive::open_fd(int fd) {
  int code = 0;
  zip_t* zip = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!zip) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    return common::Err(zip_error_text(code));
  }
  return ZipArchive(zip);
}

common::Result<void, IngestionError> check_zip_entries_within_size_cap(const std::string& path) {
  auto file = open_file_with_retry(path);
  if (!file)
    return common::Err(IngestionError::document_extraction(
        path, fmt::format("Cannot open file for pre-flight zip-bomb check: {}", file.error().message())));
  auto archive = ZipArchive::open_fd(file->release());
  if (!archive)
    return common::Err(
        IngestionError::document_extraction(path, fmt::format("Invalid zip archive: {}", archive.error())));
  zip_t* zip = archive->raw();
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto entry_index = static_cast<zip_uint64_t>(index);
    // Opening the entry decompresses nothing; it proves that the entry can
    // be read without a password and with a method the reader knows.
    zip_file_t* entry = zip_fopen_index(zip, entry_index, 0);
    if (!entry)
      return common::Err(IngestionError::document_extraction(
          path, fmt::format("Cannot read zip entry {}: {}", index, zip_strerror(zip))));
    zip_fclose(entry);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, entry_index, 0, &st) != 0)
      return common::Err(IngestionError::document_extraction(
          path, fmt::format("Cannot read zip entry {}: {}", index, zip_strerror(zip))));
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > kZipEntryCap)
      return common::Err(IngestionError::document_extraction(
          path, fmt::format("Zip entry '{}' declares a decompressed size of {} bytes, exceeding the {} byte "
                            "cap (possible zip bomb) \u2014 refusing to open this file",
                            (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "", declared, kZipEntryCap)));
  }
  return {};
}

}  // namespace ingestion
