// Guards of every reader of a ZIP archive against decompression bombs.
//
// The entry cap (200 MiB) is the largest decompressed size of one entry that
// is ever accepted; the document budget (256 MiB) is what all the parts one
// document reads whole may decompress to together, so many parts each under
// the cap cannot add up to gigabytes of text. The pre-flight check looks at the sizes the central
// directory declares, before anything is decompressed; readers that then
// stream an entry also stop at the cap, because a declared size can lie.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

inline constexpr std::uint64_t kZipEntryCap = 209'715'200;
inline constexpr std::uint64_t kZipDocumentBudget = 268'435'456;
// The most text one document's parts may give together: many times the
// longest book, and what the indexing after extraction can hold a few of at
// once. Past it the text is cut, with a warning.
inline constexpr std::size_t kDocumentTextCap = 32u << 20;

// What is left of one document's budget. Each part read is charged what it
// declared or what came out of it, whichever is more.
class ZipBudget {
 public:
  explicit ZipBudget(std::uint64_t total = kZipDocumentBudget) : total_(total), left_(total) {}
  std::uint64_t total() const { return total_; }
  std::uint64_t left() const { return left_; }
  void charge(std::uint64_t bytes) { left_ -= bytes < left_ ? bytes : left_; }

 private:
  std::uint64_t total_;
  std::uint64_t left_;
};

// Fails with a document-extraction error carrying `path` when the file
// cannot be opened, is not a ZIP archive, holds an entry that cannot be
// opened without a password, or holds an entry that declares more than the
// cap. The first failing entry ends the check; an empty archive passes.
common::Result<void, IngestionError> check_zip_entries_within_size_cap(const std::string& path);

// An archive opened read-only from a file, closed (without writing) on
// destruction.
class ZipArchive {
 public:
  ZipArchive() = default;
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept : zip_(other.zip_) { other.zip_ = nullptr; }
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Takes ownership of `fd` on success and on failure alike. The error is
  // the ZIP reader's text.
  static common::Result<ZipArchive, std::string> open_fd(int fd);

  zip_t* raw() const { return zip_; }

 private:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  zip_t* zip_ = nullptr;
};

// The ZIP reader's text for one of its error codes.
std::string zip_error_text(int code);

// One entry of an archive opened for reading (never with a password), with
// its name and the uncompressed size the central directory declares for it.
// Closed on destruction; the archive must outlive it.
class ZipEntry {
 public:
  ZipEntry() = default;
  ~ZipEntry();
  ZipEntry(ZipEntry&& other) noexcept;
  ZipEntry& operator=(ZipEntry&& other) noexcept;
  ZipEntry(const ZipEntry&) = delete;
  ZipEntry& operator=(const ZipEntry&) = delete;

  // The error is the ZIP reader's text (a missing name included).
  static common::Result<ZipEntry, std::string> open_index(zip_t* zip, zip_uint64_t index);
  static common::Result<ZipEntry, std::string> open_name(zip_t* zip, const std::string& name);

  const std::string& name() const { return name_; }
  std::uint64_t declared_size() const { return declared_size_; }
  zip_file_t* raw() const { return file_; }

 private:
  zip_file_t* file_ = nullptr;
  std::string name_;
  std::uint64_t declared_size_ = 0;
};

// The entry's bytes, or nothing when it declares more than the cap or than
// is left of `budget`, cannot be read, or turns out larger than either while
// reading (then no more than one byte past the smaller was decompressed).
// Each refusal is one warning line on standard error naming `label`. Never
// fails otherwise. What was read is charged to `budget`.
std::optional<std::string> read_zip_entry_bytes_bounded(ZipEntry entry, std::string_view label, ZipBudget& budget);

// The entry's bytes handed to `sink` a piece at a time, so that only one
// piece is held: refused as above (false, nothing handed over) when it
// declares too much; else its bytes until `sink` returns false (it has all
// it wants), the entry ends, or it turns out larger than the cap or than is
// left of `budget` (then the rest is left out, with a warning naming
// `label`). What was decompressed is charged to `budget`. True when the
// entry was read, to its end or not.
bool stream_zip_entry_bounded(ZipEntry entry, std::string_view label, ZipBudget& budget,
                              const std::function<bool(std::string_view piece)>& sink);

// As above, decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::optional<std::string> read_zip_entry_bounded(ZipEntry entry, std::string_view label, ZipBudget& budget);

}  // namespace ingestion
