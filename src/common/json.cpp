#include "common/json.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common/text.hpp"

namespace common {
namespace {

// What a byte of a string is to the writer: copied as it is (0), escaped
// with a short form or \u00XX (1), or the first byte of a multi-byte
// sequence, which must be checked (2).
constexpr std::array<std::uint8_t, 256> kByteKind = [] {
  std::array<std::uint8_t, 256> kind{};
  for (int b = 0; b < 0x20; ++b) kind[static_cast<std::size_t>(b)] = 1;
  kind['"'] = 1;
  kind['\\'] = 1;
  for (int b = 0x80; b < 0x100; ++b) kind[static_cast<std::size_t>(b)] = 2;
  return kind;
}();

// Whether none of eight bytes needs a look of its own: no control
// character, quote, backslash or byte of a multi-byte sequence.
bool plain_word(const char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  const auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHigh;
  return !((word & kHigh) | below_space | has_zero(word ^ ('"' * kOnes)) | has_zero(word ^ ('\\' * kOnes)));
}

void write_escaped(std::string& out, const std::string& text) {
  const std::string_view s(text);
  // A string that is not UTF-8 is rare: the library writes it, with its
  // rules for where the replacement characters go.
  std::size_t pos = 0, run = 0;
  const std::size_t start = out.size();
  out.push_back('"');
  while (pos < s.size()) {
    if (s.size() - pos >= 8 && plain_word(s.data() + pos)) {
      pos += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(s[pos]);
    const std::uint8_t kind = kByteKind[byte];
    if (kind == 0) {
      ++pos;
      continue;
    }
    if (kind == 2) {
      const std::size_t len = utf8_sequence_length(s, pos);
      if (len == 0) {
        out.resize(start);
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      pos += len;
      continue;
    }
    out.append(s.data() + run, pos - run);
    switch (byte) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    run = ++pos;
  }
  out.append(s.data() + run, pos - run);
  out.push_back('"');
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
  std::array<char, 24> digits{};
  std::size_t n = digits.size();
  bool negative = false;
  auto magnitude = static_cast<std::uint64_t>(value);
  if constexpr (std::is_signed_v<Integer>) {
    negative = value < 0;
    // In unsigned arithmetic, so that the most negative value has its magnitude.
    if (negative) magnitude = 0 - magnitude;
  }
  do {
    digits[--n] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--n] = '-';
  out.append(digits.data() + n, digits.size() - n);
}

void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      write_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float: {
      const double x = value.get<double>();
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      // The library's own shortest round-trip form.
      std::array<char, 64> digits{};
      char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), x);
      out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
      return;
    }
    case Json::value_t::string:
      write_escaped(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, entry] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_escaped(out, key);
        out.push_back(':');
        write_value(out, entry);
      }
      out.push_back('}');
      return;
    }
    default:  // binary values and the parser's discarded marker
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string dump_compact(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace common
