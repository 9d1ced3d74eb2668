/*
 * Writes JSON objects as block-style YAML and decides what an unquoted YAML scalar means. The two
 * halves are tied together: plain_safe asks resolve_plain whether a string would read as something
 * else when written bare, so a form added to the resolver is quoted by the writer with no further
 * change. Writer appends to one buffer; mapping, sequence and entry call one another for nested
 * values, and scalar picks the notation of a leaf. The bounded form adds a size limit and gives an
 * error in place of a text that passes it.
 */
#include "db/facts_mirror/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/text.hpp"

namespace db::facts_mirror {
namespace {

using common::Json;

constexpr std::size_t kLongestImplicitKey = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Walks the text once by the grammar below and accepts it if the walk ends at its end. "1." and
// ".5" pass, "." fails because neither side of the point has a digit, and "1e" fails for want of
// an exponent digit.
bool is_float_text(std::string_view s) {
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fraction = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++fraction;
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// Out-of-range numbers read as infinity, never as an exception.
double to_double(std::string_view s) { return std::strtod(std::string(s).c_str(), nullptr); }

// "0x.." or "0o.." digits; too many for 64 bits reads as a float.
Json radix(std::string_view s, int base) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return Json(std::numeric_limits<double>::infinity());
  return Json(value);
}

// Takes an unsigned char because a plain char may be signed: UTF-8 bytes from 0x80 up would then
// be negative, compare below 0x20 and be escaped.
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return needs_escape(static_cast<unsigned char>(c)); });
}

// Safe as a plain scalar: reads back as exactly this string.
bool plain_safe(std::string_view s) {
  if (s.empty() || has_control(s) || resolve_plain(s)) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // "a: b" would read as a mapping, and the end of "a #b" as a comment; "a:b" and "a#b" have no
  // such meaning and may stay plain.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  // A leading digit or sign is left to quotes even when it is no number
  // here: other readers know more number forms (1_000, 12:30, 0b1).
  if (is_digit(s.front()) || ((s.front() == '+' || s.front() == '.') && s.size() > 1)) return false;
  if (s.starts_with("\xEF\xBB\xBF")) return false;
  return true;
}

bool literal_safe(std::string_view s) {
  // The one-line case is tested first, so back() is not reached on an empty string. A final line
  // break is refused because "|-" strips it.
  if (s.find('\n') == std::string_view::npos || s.back() == '\n') return false;
  for (char c : s)
    if (needs_escape(static_cast<unsigned char>(c)) && c != '\n') return false;
  // The writer puts no indentation number after "|", so a reader measures it from the text, and a
  // space in front would count as indentation.
  if (s.front() == ' ') return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view line = s.substr(start, end - start);
    const std::string_view trimmed = common::trim(line);
    if (trimmed == "```") return false;  // would close the fence around the block
    if (!line.empty() && trimmed.empty()) return false;  // blank-but-spaces lines lose their spaces
    start = end + 1;
  }
  return true;
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  // Doubling the quote is the one escape of this notation, so both callers test has_control first:
  // it's becomes 'it''s'.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (needs_escape(static_cast<unsigned char>(c)))
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

std::string number_text(const Json& value) {
  // A float keeps its point so that its type survives: 3.0 is written "3.0", since "3" would meet
  // the integer test of resolve_plain first.
  if (!value.is_number_float()) return value.dump();
  std::string text = value.dump();  // shortest round trip; whole numbers keep ".0"
  if (text == "null") return ".nan";  // not produced from JSON input
  return text;
}

// Builds one text in out_; take() moves it out, so a Writer serves for a single document. The
// limit is tested between entries and not at each append: the buffer can end above it, and its
// text may be partial once over() is true.
class Writer {
 public:
  explicit Writer(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}
  std::string take() { return std::move(out_); }
  // Whether the text grew past the limit (and was left unfinished).
  bool over() const { return out_.size() > limit_; }

  void mapping(const Json& object, std::size_t indent) {
    for (const auto& [key, value] : object.items()) {
      if (over()) return;
      out_.append(indent, ' ');
      entry(key, value, indent);
    }
  }

 private:
  // "key: value" with the cursor already at the key's column.
  void entry(const std::string& key, const Json& value, std::size_t indent) {
    const std::string written = key_text(key);
    // A key on its own line may be at most 1,024 characters long, escapes
    // counted: a longer one is an explicit key ("? key"), its value after a
    // ":" on the next line in the key's column.
    if (written.size() > kLongestImplicitKey) {
      out_ += "? ";
      out_ += written;
      out_ += '\n';
      out_.append(indent, ' ');
    } else {
      out_ += written;
    }
    out_ += ':';
    if (value.is_object() && !value.empty()) {
      out_ += '\n';
      mapping(value, indent + 2);
    } else if (value.is_array() && !value.empty()) {
      out_ += '\n';
      // Items stand in the column of the key itself, as the dash tells them from the next key:
      // {"a":[1]} gives "a:" and below it "- 1" with no indentation.
      sequence(value, indent);
    } else {
      out_ += ' ';
      scalar(value, indent + 2);
      out_ += '\n';
    }
  }

  void sequence(const Json& array, std::size_t indent) {
    for (const Json& item : array) {
      if (over()) return;
      out_.append(indent, ' ');
      out_ += '-';
      if (item.is_object() && !item.empty()) {
        out_ += ' ';
        bool first = true;
        for (const auto& [key, value] : item.items()) {
          // The first key shares the line of the dash, which with its space fills two columns;
          // later keys move in by the same two to belong to the same mapping. At indent 0,
          // {"a":1,"b":2} gives "- a: 1" and then "  b: 2".
          if (!first) out_.append(indent + 2, ' ');
          first = false;
          entry(key, value, indent + 2);
        }
      } else if (item.is_array() && !item.empty()) {
        out_ += '\n';
        sequence(item, indent + 2);
      } else {
        out_ += ' ';
        scalar(item, indent + 2);
        out_ += '\n';
      }
    }
  }

  static std::string key_text(const std::string& key) {
    if (plain_safe(key)) return key;
    return has_control(key) ? double_quoted(key) : single_quoted(key);
  }

  // A scalar or an empty collection; block content at `indent`.
  void scalar(const Json& value, std::size_t indent) {
    if (value.is_null()) {
      out_ += "null";
    } else if (value.is_boolean()) {
      out_ += value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      out_ += number_text(value);
    } else if (value.is_array()) {
      out_ += "[]";
    } else if (value.is_object()) {
      out_ += "{}";
    } else {
      // The order matters: double quotes come last and take whatever the other tests refuse, such
      // as text with a tab, or several lines of which one would close the fence.
      const std::string& s = value.get_ref<const std::string&>();
      if (plain_safe(s)) {
        out_ += s;
      } else if (literal_safe(s)) {
        out_ += "|-";
        std::size_t start = 0;
        while (start <= s.size()) {
          std::size_t end = s.find('\n', start);
          if (end == std::string::npos) end = s.size();
          out_ += '\n';
          // An empty line gets no indentation: "a", an empty line and "b" at indent 2 become "
          // a", a bare line break and "  b".
          if (end > start) out_.append(indent, ' ').append(s, start, end - start);
          start = end + 1;
        }
      } else if (!has_control(s)) {
        out_ += single_quoted(s);
      } else {
        out_ += double_quoted(s);
      }
    }
  }

  std::string out_;
  std::size_t limit_;
};

}  // namespace

std::optional<Json> resolve_plain(std::string_view s) {
  static constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 9> kTrue = {"true", "True", "TRUE", "yes", "Yes",
                                                            "YES",  "on",   "On",   "ON"};
  static constexpr std::array<std::string_view, 9> kFalse = {"false", "False", "FALSE", "no", "No",
                                                             "NO",    "off",   "Off",   "OFF"};
  auto in = [&](const auto& words) { return std::find(words.begin(), words.end(), s) != words.end(); };
  if (in(kNull)) return Json(nullptr);
  if (in(kTrue) || s == "y" || s == "Y") return Json(true);
  if (in(kFalse) || s == "n" || s == "N") return Json(false);
  std::string_view body = s;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  // Integers are tried before floats, or "12" would come back as 12.0, since is_float_text accepts
  // it too. Leading zeros do not mean octal: "010" is 10.
  if (all_of(body, is_digit)) {
    std::int64_t value = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over: "+7" gives 7 and "-7"
    // gives -7.
    auto [end, ec] = std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size()) return Json(value);
    return Json(to_double(s));
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex_digit)) return Json(radix(s, 16));
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_octal_digit)) return Json(radix(s, 8));
  if (is_float_text(s)) return Json(to_double(s));
  static constexpr std::array<std::string_view, 3> kInf = {".inf", ".Inf", ".INF"};
  static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN", ".NAN"};
  // Infinity is compared without its sign, NaN with the whole text: "-.inf" is minus infinity,
  // "-.nan" a string.
  if (std::find(kInf.begin(), kInf.end(), body) != kInf.end())
    return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (in(kNan)) return Json(std::numeric_limits<double>::quiet_NaN());
  return std::nullopt;
}

std::string write_yaml_mapping(const Json& object) {
  Writer writer;
  if (object.is_object()) writer.mapping(object, 0);
  return writer.take();
}

common::Result<std::string, std::string> write_bounded_yaml_mapping(const Json& object) {
  Writer writer(kMaxYamlBytes);
  if (object.is_object()) writer.mapping(object, 0);
  // A text of exactly the limit passes. Past it, the unfinished text is dropped here and can't be
  // taken for a whole mapping.
  if (writer.over())
    return common::Err(fmt::format("written out it would be more than the {} bytes a block may have", kMaxYamlBytes));
  return writer.take();
}

}  // namespace db::facts_mirror
