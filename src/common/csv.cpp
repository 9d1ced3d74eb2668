/*
 * Reads and writes comma-separated records. Reader::next takes bytes from get, which refills the
 * buffer from the descriptor, skips empty lines and then runs a small state machine up to the
 * record's end. A byte read too far after a carriage return goes back through unget, which is
 * valid only straight after a successful get. The end of input and a read error both stick, so
 * later calls repeat them.
 */
#include "common/csv.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::csv {

Reader::Reader(int fd) : fd_(fd) {}

int Reader::get() {
  if (pos_ == len_) {
    if (eof_) return -1;
    ssize_t n;
    do {
      // A signal can interrupt the read before any byte arrives; that is no failure, so it is
      // tried again.
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = std::strerror(errno);
      eof_ = true;
      return -1;
    }
    if (n == 0) {
      eof_ = true;
      return -1;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
  // After a successful get, pos_ >= 1, so one byte can always be given back.
  return static_cast<unsigned char>(buf_[pos_++]);
}

Result<bool, std::string> Reader::next(std::vector<std::string>& fields) {
  fields.clear();
  if (at_start_) {
    at_start_ = false;
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    // The mark is looked for in the first buffer read, which holds the
    // first three bytes of any regular file that has them.
    int c0 = get();
    if (c0 < 0 && !error_.empty()) return Err(error_);
    if (c0 >= 0) {
      // The other two bytes are looked at in the buffer rather than fetched, since only one byte
      // can be given back if they do not match.
      if (c0 == kBom[0] && len_ >= 3 && static_cast<unsigned char>(buf_[1]) == kBom[1] &&
          static_cast<unsigned char>(buf_[2]) == kBom[2]) {
        pos_ = 3;
      } else {
        unget();
      }
    }
  }

  // Skip the ends of lines between records: empty lines hold no record.
  int c;
  while (true) {
    c = get();
    if (c == '\n') {
      ++line_;
    } else if (c == '\r') {
      int d = get();
      if (d != '\n' && d >= 0) unget();
      ++line_;
    } else {
      break;
    }
  }
  if (c < 0) {
    if (!error_.empty()) return Err(error_);
    return false;
  }
  record_line_ = line_;

  enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
  State state = State::FieldStart;
  std::string field;
  while (true) {
    // The end of input closes the record in whatever state it is: "a," without a line end gives
    // "a" and an empty field.
    if (c < 0) {
      if (!error_.empty()) return Err(error_);
      fields.push_back(std::move(field));
      return true;
    }
    const char ch = static_cast<char>(c);
    if (state == State::Quoted) {
      if (ch == '"') {
        // The next byte decides whether this quote closes the field or is the first of a doubled
        // pair: "a""b" gives a"b, while "a"b gives ab.
        state = State::QuoteInQuoted;
      } else {
        // Lines inside a quoted field count too, so record_line stays right for the records after
        // it.
        if (ch == '\n') ++line_;
        field.push_back(ch);
      }
    } else if (state == State::QuoteInQuoted && ch == '"') {
      field.push_back('"');
      state = State::Quoted;
    } else if (ch == ',') {
      fields.push_back(std::move(field));
      field.clear();
      state = State::FieldStart;
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r') {
        int d = get();
        if (d != '\n' && d >= 0) unget();
      }
      ++line_;
      fields.push_back(std::move(field));
      return true;
    } else if (state == State::FieldStart && ch == '"') {
      state = State::Quoted;
    } else {
      field.push_back(ch);
      state = State::Unquoted;
    }
    c = get();
  }
}

std::string quote_field(std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out;
  // Room for the two enclosing quotes; doubled inner quotes may still make the string grow.
  out.reserve(field.size() + 2);
  out.push_back('"');
  for (char ch : field) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string write_record(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    out += quote_field(fields[i]);
  }
  out.push_back('\n');
  return out;
}

}  // namespace common::csv
