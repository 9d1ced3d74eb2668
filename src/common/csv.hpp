// A small RFC 4180 reader and writer.
//
// Dialect: comma separator, double-quote quoting, a quote inside a quoted
// field written twice, no escape character, no comments, no trimming.
// Records end at a line feed, a carriage return, or both ("\r\n" is one
// end); empty lines hold no record and are skipped. Records may differ in
// their number of fields. The reader is lenient where RFC 4180 is silent: a
// quote inside an unquoted field is an ordinary character, text after a
// closing quote is appended to the field, and a quoted field left open at the
// end of the input ends there. Fields are returned as raw bytes; checking
// their encoding is the caller's concern.
//
// A Reader reads its file descriptor through an 8 KiB buffer, one record per
// call, so a large file is never held whole. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::csv {

class Reader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Reads from `fd`, which stays owned by the caller. A UTF-8 byte-order
  // mark at the very start of the input is skipped.
  explicit Reader(int fd);

  // Reads the next record into `fields` (replacing its content). Gives true
  // when a record was read, false at the end of the input, or the operating
  // system's error text when reading failed.
  Result<bool, std::string> next(std::vector<std::string>& fields);

  // The 1-based line on which the last record returned began.
  std::uint64_t record_line() const { return record_line_; }

 private:
  // The next byte, or -1 at the end of the input; `error_` is set on failure.
  int get();
  void unget() { --pos_; }

  int fd_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0, len_ = 0;
  bool at_start_ = true, eof_ = false;
  std::string error_;
  std::uint64_t line_ = 1, record_line_ = 0;
};

// The field as it must be written: between double quotes, with every inner
// quote doubled, when it holds a comma, a double quote, a line feed or a
// carriage return (all of which would otherwise change the record); else
// unchanged.
std::string quote_field(std::string_view field);

// One record: the quoted fields joined by commas, ended by a line feed.
std::string write_record(const std::vector<std::string>& fields);

}  // namespace common::csv
