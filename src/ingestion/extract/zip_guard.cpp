/*
 * Opens ZIP archives and their entries through libzip as owning handles, and limits how much any
 * one read may decompress. A bounded read works in two stages: the declared size is checked
 * against the entry cap and the remaining budget first, then the bytes that really come out are
 * counted. The larger of the two figures is charged to the ZipBudget, which the caller passes on
 * from entry to entry. The whole-entry readers drop an entry that proves too large, while the
 * streaming reader leaves standing what its sink already received. The pre-flight check uses no
 * budget and looks at declared sizes alone.
 */
#include "ingestion/extract/zip_guard.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "ingestion/extract/file_open.hpp"

namespace ingestion {

// The message belongs to `error`, so it is copied into a string before zip_error_fini releases it.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// zip_discard closes the archive without writing anything back. A moved-from archive holds null
// and is passed over.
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
  // A failed zip_fdopen leaves no archive to ask for an error, so the reason comes back through
  // `code`.
  int code = 0;
  zip_t* zip = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!zip) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    return common::Err(zip_error_text(code));
  }
  return ZipArchive(zip);
}

ZipEntry::~ZipEntry() {
  if (file_) zip_fclose(file_);
}

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : file_(other.file_), name_(std::move(other.name_)), declared_size_(other.declared_size_) {
  // With the handle cleared, the moved-from entry's destructor closes nothing and the file is
  // closed once, by its new owner.
  other.file_ = nullptr;
}

ZipEntry& ZipEntry::operator=(ZipEntry&& other) noexcept {
  if (this != &other) {
    if (file_) zip_fclose(file_);
    file_ = other.file_;
    name_ = std::move(other.name_);
    declared_size_ = other.declared_size_;
    other.file_ = nullptr;
  }
  return *this;
}

common::Result<ZipEntry, std::string> ZipEntry::open_index(zip_t* zip, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  // The lookup comes before the open, so a failure here leaves no entry file to close.
  if (zip_stat_index(zip, index, 0, &st) != 0) return common::Err(std::string(zip_strerror(zip)));
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (!file) return common::Err(std::string(zip_strerror(zip)));
  ZipEntry entry;
  entry.file_ = file;
  entry.name_ = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  // libzip marks in `valid` which fields it filled in. An undeclared size becomes 0 and passes the
  // checks on declared sizes, so for such an entry the count kept while reading is the real limit.
  entry.declared_size_ = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  return entry;
}

common::Result<ZipEntry, std::string> ZipEntry::open_name(zip_t* zip, const std::string& name) {
  // Without flags the lookup wants the full name in its exact case. A missing name gives -1, which
  // must be caught before the cast to an unsigned index.
  const zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
  if (index < 0) return common::Err(std::string(zip_strerror(zip)));
  return open_index(zip, static_cast<zip_uint64_t>(index));
}

namespace {

// The refusals made on the declared size alone, before anything is read.
bool declared_size_fits(const ZipEntry& entry, std::string_view label, const ZipBudget& budget) {
  if (entry.declared_size() > kZipEntryCap) {
    common::log_error(
        "Warning: zip entry '{}' declares a decompressed size of {} bytes, exceeding the {} byte cap \u2014 "
        "refusing to extract it (possible zip bomb)",
        label, entry.declared_size(), kZipEntryCap);
    return false;
  }
  // An entry under the cap can still be too much for the document: after one part charged
  // 209,715,200 bytes, 58,720,256 of the default budget remain, and an entry declaring 60,000,000
  // is refused.
  if (entry.declared_size() > budget.left()) {
    common::log_error(
        "Warning: zip entry '{}' declares a decompressed size of {} bytes, more than the {} bytes left of the "
        "document's {} byte budget \u2014 refusing to extract it (possible zip bomb)",
        label, entry.declared_size(), budget.left(), budget.total());
    return false;
  }
  return true;
}

}  // namespace

bool stream_zip_entry_bounded(ZipEntry entry, std::string_view label, ZipBudget& budget,
                              const std::function<bool(std::string_view piece)>& sink) {
  if (!declared_size_fits(entry, label, budget)) return false;
  // Fixed once, because the budget is charged only after the loop. With an exhausted budget an
  // entry declaring 0 bytes gets this far with `allowed` at 0, and the probe is its first read.
  const std::uint64_t allowed = std::min(kZipEntryCap, budget.left());
  std::uint64_t read = 0;
  char buffer[65536];
  bool wanted = true;
  while (wanted) {
    if (read == allowed) {
      // One byte more tells a part that ends here from one that goes on.
      char probe;
      if (zip_fread(entry.raw(), &probe, 1) == 1) {
        // The probe byte is counted for the charge but never reaches the sink.
        ++read;
        common::log_error(
            "Warning: zip entry '{}' exceeded {} while reading \u2014 the rest of it is left out (possible zip "
            "bomb / mismatched declared size)",
            label,
            allowed == kZipEntryCap ? fmt::format("the {} byte cap", kZipEntryCap)
                                    : fmt::format("what was left of the document's {} byte budget", budget.total()));
      }
      break;
    }
    // `read` is below `allowed` here, so the subtraction cannot wrap and no piece goes past the
    // limit.
    const zip_int64_t got = zip_fread(entry.raw(), buffer, std::min<std::uint64_t>(sizeof buffer, allowed - read));
    if (got < 0) {
      common::log_error("Warning: failed to read zip entry '{}': {}", label,
                        zip_error_strerror(zip_file_get_error(entry.raw())));
      break;
    }
    if (got == 0) break;
    read += static_cast<std::uint64_t>(got);
    wanted = sink(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  // An entry declaring 10,000,000 bytes costs that much even if the sink stopped after the first
  // piece; one that declared too little costs what came out.
  budget.charge(std::max(entry.declared_size(), read));
  return true;
}

std::optional<std::string> read_zip_entry_bytes_bounded(ZipEntry entry, std::string_view label, ZipBudget& budget) {
  if (!declared_size_fits(entry, label, budget)) return std::nullopt;
  // The declared size may lie, so it only sizes the first allocation.
  std::string bytes;
  // At most 16 MiB are set aside up front; a longer entry makes the string grow as its bytes
  // arrive.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.declared_size(), 16u << 20)));
  const std::uint64_t allowed = std::min(kZipEntryCap, budget.left());
  // The extra byte makes an overrun visible: with 100 bytes allowed, an entry of 100 ends normally
  // and is kept, while a longer one reaches 101 and is refused below.
  const std::uint64_t limit = allowed + 1;
  char buffer[65536];
  while (bytes.size() < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, limit - bytes.size());
    const zip_int64_t got = zip_fread(entry.raw(), buffer, want);
    if (got < 0) {
      common::log_error("Warning: failed to read zip entry '{}': {}", label,
                        zip_error_strerror(zip_file_get_error(entry.raw())));
      // The bytes are dropped, yet the failed read still counts against the document.
      budget.charge(std::max<std::uint64_t>(entry.declared_size(), bytes.size()));
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  budget.charge(std::max<std::uint64_t>(entry.declared_size(), bytes.size()));
  // At most one byte past `allowed` was read, so this test can hold only when the cap was the
  // limit; a smaller remaining budget falls through to the next test and its own message.
  if (bytes.size() > kZipEntryCap) {
    common::log_error(
        "Warning: zip entry '{}' exceeded the {} byte cap while reading \u2014 refusing to extract it (possible "
        "zip bomb / mismatched declared size)",
        label, kZipEntryCap);
    return std::nullopt;
  }
  if (bytes.size() > allowed) {
    common::log_error(
        "Warning: zip entry '{}' exceeded what was left of the document's {} byte budget while reading \u2014 "
        "refusing to extract it (possible zip bomb / mismatched declared size)",
        label, budget.total());
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> read_zip_entry_bounded(ZipEntry entry, std::string_view label, ZipBudget& budget) {
  auto bytes = read_zip_entry_bytes_bounded(std::move(entry), label, budget);
  if (!bytes) return std::nullopt;
  // The limits were applied to the raw bytes. The decoded text can be longer, since U+FFFD takes
  // three bytes in UTF-8.
  return common::utf8_lossy(*bytes);
}

common::Result<void, IngestionError> check_zip_entries_within_size_cap(const std::string& path) {
  auto file = open_file_with_retry(path);
  if (!file)
    return common::Err(IngestionError::document_extraction(
        path, fmt::format("Cannot open file for pre-flight zip-bomb check: {}", file.error().message())));
  // release() gives up the descriptor, which open_fd then owns whether or not it succeeds.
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
    // Sizes are compared one by one and never added up: two entries of 150 MiB both pass here, and
    // their sum is a matter for the ZipBudget of the later reads.
    if (declared > kZipEntryCap)
      return common::Err(IngestionError::document_extraction(
          path, fmt::format("Zip entry '{}' declares a decompressed size of {} bytes, exceeding the {} byte "
                            "cap (possible zip bomb) \u2014 refusing to open this file",
                            (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "", declared, kZipEntryCap)));
  }
  return {};
}

}  // namespace ingestion
