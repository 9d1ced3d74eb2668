// A JSON reader for hand-written configuration files that keeps what a
// generic reader throws away: the line and column of every value and object
// key, and every key of an object in file order, repeats included, so that
// the code that maps the document onto records can name the exact place of a
// repeated or mistyped key.
//
// Containers nested deeper than kStrictJsonKeptDepth keep only their kind:
// no record reaches that deep, and the tree stays small whatever the input.
// Pure; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ingestion::semantic_extraction {

inline constexpr std::size_t kStrictJsonKeptDepth = 8;

struct JsonPosition {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based byte column of the place just read
};

struct StrictJsonMember;

struct StrictJsonNode {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string text;  // a string's value; the literal text of a number
  std::vector<StrictJsonNode> items;
  std::vector<StrictJsonMember> members;
  JsonPosition position;

  double as_double() const;
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
  // "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map"...
  std::string describe() const;
};

struct StrictJsonMember {
  std::string key;
  JsonPosition key_position;
  StrictJsonNode value;
};

// The document, or the reader's error text carrying the line and column.
common::Result<StrictJsonNode, std::string> read_strict_json(std::string_view text);

// " at line {line} column {column}", appended to every error of a position.
std::string at_position(const JsonPosition& position);

}  // namespace ingestion::semantic_extraction
