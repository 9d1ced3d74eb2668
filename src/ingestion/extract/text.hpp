// Reading text-like files whole, under the ingestion size cap, and the
// metadata stub that stands in for a file whose text cannot be indexed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

inline constexpr std::uint64_t kIngestionSizeCap = 52428800;

// The last component of the path; the whole path when it has none.
std::string stub_file_name(std::string_view path);

// "Document: {name}\nThis file was indexed but automated text extraction
// returned little or no content. {note}"
std::string metadata_stub(std::string_view path, std::string_view note);

// For a file of `length` bytes over the cap, the stub that stands in for
// its text (and one warning line); nothing for a file within the cap. Every
// text-like kind is held to it, whatever reads it.
std::optional<std::string> oversize_stub(const std::string& path, std::uint64_t length);

// The whole file decoded as UTF-8 with invalid sequences replaced by U+FFFD;
// a file over the cap is not read and yields the size-note stub instead.
common::Result<std::string, IngestionError> read_text_lossy(const std::string& path);

}  // namespace ingestion
