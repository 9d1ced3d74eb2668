/*
 * Reads TOML text into a tree and sets one entry's table in an existing TOML text by splicing, so
 * the text around it is copied rather than written anew. The parser goes through the text once and
 * gives two results: a tree that tells what each key is, which catches double definitions, and
 * lists of sections and key lines with their byte offsets. A merge checks the path against the
 * tree, then tries to change single lines of the entry's section, and failing that takes out the
 * old entry and writes a whole new section. Offsets refer to the text as it was parsed, so parsing
 * must succeed before an edit is worked out.
 */
#include "app/ai_tools_toml.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/ai_tools_json.hpp"

namespace agent_connect {
namespace {

using common::Json;

// ---- the tree that tells what each key is ----------------------------------

enum class Kind { ImplicitTable, HeaderTable, DottedTable, InlineTable, TableArray, Value };

// The kind records how a key came to be, which decides what may still be added to it: a table that
// was only implied by a longer header may get its own header later, one made by dotted keys may
// not. A plain array keeps Kind::Value and is told apart by is_array, so a later "[[x]]" header
// cannot extend "x = []". Children are never left null once an assignment has finished, and
// to_json relies on that.
struct TNode {
  Kind kind = Kind::Value;
  std::map<std::string, std::unique_ptr<TNode>> children;  // tables
  std::vector<std::unique_ptr<TNode>> elements;            // table arrays and arrays
  std::string raw;                                         // values
  bool is_array = false;
};

bool is_table(Kind kind) {
  return kind == Kind::ImplicitTable || kind == Kind::HeaderTable || kind == Kind::DottedTable ||
         kind == Kind::InlineTable;
}

// Scalars come out as JSON strings holding their TOML spelling, not as converted values: "port =
// 8080" gives the string 8080, and a quoted string keeps its quotes. The array test has to come
// first because a plain array's kind is Value and would otherwise fall through to its raw text.
Json to_json(const TNode& node) {
  if (node.kind == Kind::TableArray || node.is_array) {
    Json out = Json::array();
    for (const auto& element : node.elements) out.push_back(to_json(*element));
    return out;
  }
  if (is_table(node.kind)) {
    Json out = Json::object();
    for (const auto& [key, child] : node.children) out[key] = to_json(*child);
    return out;
  }
  return node.raw;
}

// ---- what the editor needs to know of the text -----------------------------

struct Section {
  std::vector<std::string> path;
  std::size_t header_start = 0;
  // For "[a]\nx = 1\n# note\n[b]\n" section a starts at 0 and its content ends at 10, while b's
  // header starts at 17. The comment lies in neither range, so taking out section a leaves it in
  // place.
  std::size_t content_end = 0;  // after the section's last key line (or its header line)
};

// One assignment with the bytes it covers, which may be several lines of text when the value is an
// array or a multi-line string. As the path is a full one, "x.command" under "[servers]" is stored
// as servers, x, command and can be compared with a target path directly, while the section index
// still tells that it was written from the parent table.
struct KeyLine {
  std::vector<std::string> path;  // section path + key path
  std::size_t start = 0;          // line start
  std::size_t end = 0;            // after its line end
  std::size_t section = 0;        // index into sections (0: before the first header)
};

// Thrown by fail() from any depth of the recursive descent and caught in run(), which adds the
// line number, so callers of the parser get a Result and not this exception.
struct ParseError {
  std::string message;
};

// Holds a view of the text, not a copy, so the text must outlive the parser. Call run() once, and
// use the tree and the lists only if it succeeded: after a failure they stop at the point of the
// error.
class Parser {
 public:
  // The root must be a table from the start: with the default kind, to_json would give its empty
  // raw text instead of an object.
  explicit Parser(std::string_view text) : text_(text) { root_.kind = Kind::HeaderTable; }

  common::Result<void, std::string> run() {
    try {
      // Entry 0 stands for the keys before the first header and has no header of its own, which is
      // why searches through the sections start at index 1.
      sections_.push_back(Section{{}, 0, 0});
      current_ = &root_;
      while (pos_ < text_.size()) line();
    } catch (const ParseError& e) {
      return common::Err(fmt::format("{} at line {}", e.message, line_number()));
    }
    return {};
  }

  const TNode& root() const { return root_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<KeyLine>& key_lines() const { return key_lines_; }

 private:
  [[noreturn]] void fail(const std::string& message) { throw ParseError{message}; }

  std::size_t line_number() const {
    std::size_t n = 1;
    // The bound on the text size is needed because pos_ can be past the end: a backslash as the
    // last character makes escape() step over it and over the missing character before it fails.
    for (std::size_t idx = 0; idx < pos_ && idx < text_.size(); ++idx) n += text_[idx] == '\n';
    return n;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Gives a zero byte past the end instead of reading there, so loops that wait for a closing
  // character need check_char() or at_end() to stop them.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n') {
      const auto byte = static_cast<unsigned char>(peek());
      if ((byte < 0x20 && byte != '\t' && byte != '\r') || byte == 0x7F) fail("control character in a comment");
      ++pos_;
    }
  }
  // White space, an optional comment and the line end (or the end of text).
  void end_of_line() {
    skip_ws();
    skip_comment();
    if (at_end()) return;
    if (starts("\r\n")) pos_ += 2;
    else if (peek() == '\n') ++pos_;
    else fail("expected the end of the line");
  }
  // Inside arrays: white space, comments and line ends.
  void skip_ws_lines() {
    for (;;) {
      skip_ws();
      skip_comment();
      if (starts("\r\n")) pos_ += 2;
      else if (peek() == '\n') ++pos_;
      else return;
    }
  }

  void line() {
    // Taken before leading white space is skipped, so a key line or section that is later replaced
    // goes together with its indentation.
    const std::size_t start = pos_;
    skip_ws();
    if (at_end() || peek() == '#' || peek() == '\n' || starts("\r\n")) {
      end_of_line();
      return;
    }
    if (peek() == '[') {
      header(start);
      return;
    }
    std::vector<std::string> key = dotted_key();
    skip_ws();
    if (peek() != '=') fail("expected \"=\" after a key");
    ++pos_;
    skip_ws();
    auto value = parse_value();
    end_of_line();
    // Keys are placed relative to current_, the table of the latest header. That pointer stays
    // valid while the tree grows because nodes are held by unique_ptr and do not move when a map
    // or vector does.
    assign(*current_, key, std::move(value), Kind::DottedTable);
    KeyLine kl;
    kl.path = current_path_;
    kl.path.insert(kl.path.end(), key.begin(), key.end());
    kl.start = start;
    kl.end = pos_;
    kl.section = sections_.size() - 1;
    key_lines_.push_back(std::move(kl));
    // Only assignments push the end forward. Blank lines and comments after the last key stay
    // outside the section, so new keys land directly below the existing ones.
    sections_.back().content_end = pos_;
  }

  void header(std::size_t start) {
    const bool array = starts("[[");
    pos_ += array ? 2 : 1;
    skip_ws();
    std::vector<std::string> path = dotted_key();
    skip_ws();
    if (array ? !starts("]]") : peek() != ']') fail("unterminated table header");
    pos_ += array ? 2 : 1;
    end_of_line();

    TNode* node = &root_;
    for (std::size_t idx = 0; idx + 1 < path.size(); ++idx) node = descend_for_header(*node, path[idx]);
    // Operator [] makes an empty slot for a new key, so a null pointer here means the key has not
    // been seen. Each path below either fills it or fails on one that was already filled.
    auto& slot = node->children[path.back()];
    if (array) {
      if (!slot) {
        slot = std::make_unique<TNode>();
        slot->kind = Kind::TableArray;
      } else if (slot->kind != Kind::TableArray) {
        fail("\"" + path.back() + "\" is defined twice");
      }
      // Each "[[x]]" header adds an element and makes it the current table. The array therefore
      // has at least one element whenever a later header looks for its last one.
      slot->elements.push_back(std::make_unique<TNode>());
      slot->elements.back()->kind = Kind::HeaderTable;
      current_ = slot->elements.back().get();
    } else {
      if (!slot) {
        slot = std::make_unique<TNode>();
        slot->kind = Kind::HeaderTable;
      } else if (slot->kind == Kind::ImplicitTable) {
        // "[a.b]" followed by "[a]" is allowed once: the first header only implied a, and the
        // second one turns it into a defined table. Another "[a]" then finds HeaderTable and is
        // refused, as is a header for a table that dotted keys made.
        slot->kind = Kind::HeaderTable;
      } else {
        fail("table \"" + path.back() + "\" is defined twice");
      }
      current_ = slot.get();
    }
    current_path_ = path;
    sections_.push_back(Section{path, start, pos_});
  }

  // Follows one leading part of a header's path, adding an implicit table where there is none.
  // Through a table array it goes to the newest element, so "[x.env]" after two "[[x]]" headers
  // belongs to the second.
  TNode* descend_for_header(TNode& node, const std::string& key) {
    auto& slot = node.children[key];
    if (!slot) {
      slot = std::make_unique<TNode>();
      slot->kind = Kind::ImplicitTable;
      return slot.get();
    }
    if (slot->kind == Kind::TableArray) return slot->elements.back().get();
    if (slot->kind == Kind::InlineTable || slot->kind == Kind::Value) fail("\"" + key + "\" is not a table");
    return slot.get();
  }

  // Puts a value under a dotted key, making the tables between as kind `dotted`. A table on the
  // way that has another kind is refused, so under "[a]" the key "b.c" fails if "[a.b]" was opened
  // earlier. The last part must be new, hence at most one key line can match a full path within a
  // section.
  void assign(TNode& table, const std::vector<std::string>& key, std::unique_ptr<TNode> value, Kind dotted) {
    TNode* node = &table;
    for (std::size_t idx = 0; idx + 1 < key.size(); ++idx) {
      auto& slot = node->children[key[idx]];
      if (!slot) {
        slot = std::make_unique<TNode>();
        slot->kind = dotted;
      } else if (slot->kind != dotted) {
        fail("\"" + key[idx] + "\" is defined twice");
      }
      node = slot.get();
    }
    auto& slot = node->children[key.back()];
    if (slot) fail("\"" + key.back() + "\" is defined twice");
    slot = std::move(value);
  }

  // ---- keys ----
  std::vector<std::string> dotted_key() {
    std::vector<std::string> parts;
    for (;;) {
      skip_ws();
      parts.push_back(simple_key());
      skip_ws();
      if (peek() != '.') return parts;
      ++pos_;
    }
  }

  std::string simple_key() {
    if (peek() == '"') {
      if (starts("\"\"\"")) fail("a key cannot be a multi-line string");
      return basic_string();
    }
    if (peek() == '\'') {
      if (starts("'''")) fail("a key cannot be a multi-line string");
      return literal_string();
    }
    // The cast to unsigned char matters for UTF-8 text: isalnum is undefined for the negative
    // values that bytes from 0x80 up may have as plain char.
    std::size_t start = pos_;
    while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-') ++pos_;
    if (pos_ == start) fail("expected a key");
    return std::string(text_.substr(start, pos_ - start));
  }

  // ---- strings ----
  void check_char(bool multiline) {
    const auto byte = static_cast<unsigned char>(peek());
    // The end must be tested before the control characters, since peek() gives a zero byte there
    // and the error would otherwise speak of a control character. This test is also what ends the
    // string loops when the closing quote is missing.
    if (at_end()) fail("unterminated string");
    if (byte == '\n' && !multiline) fail("unterminated string");
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F)
      fail("control character in a string");
  }

  std::string basic_string() {
    ++pos_;
    std::string out;
    while (peek() != '"') {
      check_char(false);
      if (peek() == '\\') {
        escape(out);
      } else {
        out += peek();
        ++pos_;
      }
    }
    ++pos_;
    return out;
  }

  void escape(std::string& out) {
    ++pos_;
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        for (std::size_t idx = 0; idx < digits; ++idx, ++pos_)
          if (!std::isxdigit(static_cast<unsigned char>(peek()))) fail("bad unicode escape");
        out += "?";  // the view only needs the key's existence, not its text
        return;
      }
      default:
        fail("bad escape in a string");
    }
  }

  std::string literal_string() {
    ++pos_;
    std::size_t start = pos_;
    while (peek() != '\'') {
      check_char(false);
      ++pos_;
    }
    std::string out(text_.substr(start, pos_ - start));
    ++pos_;
    return out;
  }

  // Moves past the string without keeping its content, as parse_value() takes the raw text from
  // the offsets. The loop looks for the fence before each character, and escapes are consumed as a
  // unit so that an escaped quote cannot count towards the closing three.
  void multiline_string(char quote) {
    const std::string fence(3, quote);
    pos_ += 3;
    for (;;) {
      if (starts(fence)) {
        pos_ += 3;
        // Up to two more quotes may close the string's content.
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
        return;
      }
      check_char(true);
      if (quote == '"' && peek() == '\\') {
        ++pos_;
        if (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
          while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++pos_;
          continue;
        }
        // Steps back onto the backslash, because escape() expects to stand on it and skips it
        // itself.
        --pos_;
        std::string ignored;
        escape(ignored);
        continue;
      }
      ++pos_;
    }
  }

  // ---- values ----
  std::unique_ptr<TNode> parse_value() {
    auto node = std::make_unique<TNode>();
    const std::size_t start = pos_;
    if (starts("\"\"\"")) {
      multiline_string('"');
    } else if (starts("'''")) {
      multiline_string('\'');
    } else if (peek() == '"') {
      basic_string();
    } else if (peek() == '\'') {
      literal_string();
    } else if (peek() == '[') {
      ++pos_;
      node->is_array = true;
      skip_ws_lines();
      // The separator is read after each element, and the loop then tests for the bracket again,
      // so "[1, 2,]" with its trailing comma is accepted.
      while (peek() != ']') {
        if (at_end()) fail("unterminated array");
        node->elements.push_back(parse_value());
        skip_ws_lines();
        if (peek() == ',') {
          ++pos_;
          skip_ws_lines();
        } else if (peek() != ']') {
          fail("expected \",\" or \"]\" in an array");
        }
      }
      ++pos_;
    } else if (peek() == '{') {
      ++pos_;
      node->kind = Kind::InlineTable;
      skip_ws();
      if (peek() != '}') {
        for (;;) {
          std::vector<std::string> key = dotted_key();
          skip_ws();
          if (peek() != '=') fail("expected \"=\" in an inline table");
          ++pos_;
          skip_ws();
          // Inline tables use their own kind for the tables that dotted keys make, so "{ a.b = 1,
          // a.c = 2 }" puts both values in one a.
          assign(*node, key, parse_value(), Kind::InlineTable);
          skip_ws();
          if (peek() == ',') {
            ++pos_;
            skip_ws();
            continue;
          }
          if (peek() == '}') break;
          fail("expected \",\" or \"}\" in an inline table");
        }
      }
      ++pos_;
    } else {
      scalar();
    }
    node->raw = std::string(text_.substr(start, pos_ - start));
    return node;
  }

  void scalar() {
    const std::size_t start = pos_;
    auto token_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-' || c == '.' || c == ':';
    };
    while (token_char(peek())) ++pos_;
    // A date and a time may be separated by one space.
    std::string_view token = text_.substr(start, pos_ - start);
    // "2024-01-02 03:04:05" is one value, so a ten-character date followed by a space and a digit
    // goes on with the time. In "2024-01-02 # note" the character after the space is no digit, and
    // the token ends at the date.
    if (token.size() == 10 && token[4] == '-' && token[7] == '-' && peek() == ' ' &&
        std::isdigit(static_cast<unsigned char>(peek(1)))) {
      ++pos_;
      while (token_char(peek())) ++pos_;
      token = text_.substr(start, pos_ - start);
    }
    if (token.empty()) fail("expected a value");
    // These words are listed because the test below wants a digit after the optional sign. That
    // test turns away bare words such as yes, which would need quotes.
    if (token == "true" || token == "false" || token == "inf" || token == "nan" || token == "+inf" ||
        token == "-inf" || token == "+nan" || token == "-nan")
      return;
    std::size_t first = token[0] == '+' || token[0] == '-' ? 1 : 0;
    if (first >= token.size() || !std::isdigit(static_cast<unsigned char>(token[first])))
      fail("\"" + std::string(token) + "\" is not a TOML value");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  TNode root_;
  TNode* current_ = nullptr;
  std::vector<std::string> current_path_;
  std::vector<Section> sections_;
  std::vector<KeyLine> key_lines_;
};

// ---- writing ----------------------------------------------------------------

bool bare_key(const std::string& key) {
  // An empty key has no bare form and has to be written as a pair of quotes.
  if (key.empty()) return false;
  for (char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

std::string basic_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{:04X}", byte);
        else out += c;
    }
  }
  return out + "\"";
}

std::string key_text(const std::string& key) { return bare_key(key) ? key : basic_quoted(key); }

std::string dotted_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& part : path) out += (out.empty() ? "" : ".") + key_text(part);
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // A whole number may be formatted without a point, and TOML would then read it as an integer: 5
  // becomes 5.0. Text with an exponent, such as 1e+20, is already a float and is left alone.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Writes the plain members before the sub-tables, whatever their order in the entry: once
// "[servers.x.env]" is written, any following key line would belong to env and not to x. Each
// sub-table gets its full path as a header, and the "\n" line ends are converted by the caller.
void write_table(std::string& out, const std::vector<std::string>& path, const TomlItem& table) {
  out += "[" + dotted_text(path) + "]\n";
  for (const auto& [key, item] : table.members)
    if (!item.is_table) out += key_text(key) + " = " + item.value_text + "\n";
  for (const auto& [key, item] : table.members) {
    if (!item.is_table) continue;
    auto sub = path;
    sub.push_back(key);
    write_table(out, sub, item);
  }
}

// Equal paths count as a prefix, and an empty prefix matches everything. The size test must come
// first, or std::equal would read past the end of a shorter path.
bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Our table already stands under its own header and we write only plain
// keys into it: those keys' lines are set (replaced where they are, or
// added after the table's last key line); every other line of the table
// (a token variable the user added, say) and its sub-tables stay. None
// when the table is written some other way; the whole table is then replaced.
std::optional<std::string> set_owned_keys(std::string_view text, Parser& parser,
                                          const std::vector<std::string>& target, const TomlItem& item) {
  const auto& sections = parser.sections();
  std::optional<std::size_t> own;
  for (std::size_t idx = 1; idx < sections.size(); ++idx) {
    if (sections[idx].path != target) continue;
    // A second section with the same path means elements of a table array, where no single one can
    // be called ours.
    if (own) return std::nullopt;
    own = idx;
  }
  if (!own) return std::nullopt;
  for (const auto& [key, member] : item.members)
    if (member.is_table) return std::nullopt;
  // Keys of ours set from a parent table (dotted keys) are another way of
  // writing it; sub-tables under their own headers are the user's and stay.
  for (const auto& kl : parser.key_lines())
    if (has_prefix(kl.path, target) && !has_prefix(sections[kl.section].path, target)) return std::nullopt;

  struct Edit {
    std::size_t start, end;
    std::string text;
  };
  std::vector<Edit> edits;
  std::string added;
  const std::string line_break = line_break_of(text);
  for (const auto& [key, member] : item.members) {
    std::vector<std::string> path = target;
    path.push_back(key);
    // The replacement covers the old line with its line end, so the new line must bring one along,
    // in the file's own style.
    const std::string line = key_text(key) + " = " + member.value_text + line_break;
    const KeyLine* found = nullptr;
    for (const auto& kl : parser.key_lines())
      if (kl.section == *own && kl.path == path) found = &kl;
    if (found)
      edits.push_back({found->start, found->end, line});
    else
      added += line;
  }
  if (!added.empty()) {
    const std::size_t at = sections[*own].content_end;
    // Needed when the section ends the text without a line end: "x = 1" directly followed by a new
    // key would otherwise run into one line.
    if (at > 0 && text[at - 1] != '\n') added.insert(0, line_break);
    edits.push_back({at, at, added});
  }
  // Applied from the last edit to the first, so a replacement of another length does not shift the
  // offsets of those still to come. With edits at 10 and 50, the one at 50 goes first and 10
  // remains right.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
  std::string out(text);
  for (const auto& e : edits) out.replace(e.start, e.end - e.start, e.text);
  return out;
}

}  // namespace

// Gives scalars and arrays as ready TOML text in value_text, and objects as tables with converted
// members. An error at any depth ends the whole conversion, so a null inside a nested object
// refuses the entry instead of being dropped.
common::Result<TomlItem, std::string> json_to_toml_item(const Json& value) {
  TomlItem item;
  switch (value.type()) {
    case Json::value_t::null:
      return common::Err(std::string("null isn't representable in TOML."));
    case Json::value_t::boolean:
      item.value_text = value.get<bool>() ? "true" : "false";
      return item;
    case Json::value_t::number_integer:
      item.value_text = std::to_string(value.get<std::int64_t>());
      return item;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // TOML integers are taken as signed 64-bit. 9223372036854775807 is still written as an
      // integer; anything larger becomes a float, rounded to what a double can hold.
      item.value_text = number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? float_text(static_cast<double>(number))
                            : std::to_string(number);
      return item;
    }
    case Json::value_t::number_float:
      item.value_text = float_text(value.get<double>());
      return item;
    case Json::value_t::string:
      item.value_text = basic_quoted(value.get<std::string>());
      return item;
    case Json::value_t::array: {
      std::string text = "[";
      for (const auto& element : value) {
        // Objects are turned away here, so each converted element has its text in value_text and
        // can be joined directly. Arrays in arrays pass through the same function: [[1, 2], [3]]
        // keeps its shape.
        if (element.is_object())
          return common::Err(std::string("Nested tables inside arrays aren't supported in config entries."));
        TRY_ASSIGN(TomlItem converted, json_to_toml_item(element));
        text += (text.size() > 1 ? ", " : "") + converted.value_text;
      }
      item.value_text = text + "]";
      return item;
    }
    case Json::value_t::object: {
      item.is_table = true;
      for (const auto& [key, member] : value.items()) {
        TRY_ASSIGN(TomlItem converted, json_to_toml_item(member));
        item.members.emplace_back(key, std::move(converted));
      }
      return item;
    }
    default:
      return common::Err(std::string("value isn't representable in TOML."));
  }
}

// The result owns its strings, so the text may go away afterwards although the parser only viewed
// it.
common::Result<Json, std::string> parse_toml(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Parser parser(text);
  TRY(parser.run());
  return to_json(parser.root());
}

namespace {
// Declared ahead because merge_toml_entry() calls it before its definition, further down in the
// same unnamed namespace.
common::Result<std::string, std::string> merge_toml_body(std::string_view text,
                                                         const std::vector<std::string>& servers_path,
                                                         const std::string& entry_key, const Json& entry);
}  // namespace

common::Result<std::string, std::string> merge_toml_entry(std::string_view text,
                                                          const std::vector<std::string>& servers_path,
                                                          const std::string& entry_key, const Json& entry) {
  return edit_after_byte_order_mark(
      text, [&](std::string_view body) { return merge_toml_body(body, servers_path, entry_key, entry); });
}

namespace {

common::Result<std::string, std::string> merge_toml_body(std::string_view text,
                                                         const std::vector<std::string>& servers_path,
                                                         const std::string& entry_key, const Json& entry) {
  Parser parser(text);
  // The whole text is parsed before anything is changed. Offsets from a partly read file would be
  // incomplete, so invalid TOML refuses the edit.
  if (auto parsed = parser.run(); !parsed)
    return common::Err("Existing config isn't valid TOML (" + parsed.error() +
                       ") \u2014 fix or back it up before connecting automatically.");

  const TNode* node = &parser.root();
  // A missing part of the path is fine, since the header of the new section will imply it. A
  // value, an inline table or a table array is refused: for "servers = { a = 1 }" a later
  // "[servers.x]" header would not be valid TOML.
  for (const auto& key : servers_path) {
    if (!node) break;
    auto found = node->children.find(key);
    if (found == node->children.end()) {
      node = nullptr;
      break;
    }
    const Kind kind = found->second->kind;
    if (kind != Kind::ImplicitTable && kind != Kind::HeaderTable && kind != Kind::DottedTable)
      return common::Err("\"" + key + "\" in the existing config isn't a TOML table.");
    node = found->second.get();
  }

  TRY_ASSIGN(TomlItem item, json_to_toml_item(entry));
  if (!item.is_table) {
    // A plain value under the servers table is not a section; entries are
    // always objects, so this only guards the conversion's contract.
    return common::Err(std::string("Nested tables inside arrays aren't supported in config entries."));
  }
  std::vector<std::string> target = servers_path;
  target.push_back(entry_key);
  // The narrow edit is tried first because it keeps the user's own keys and sub-tables. Below this
  // line the old entry is replaced as a whole, for instance when the new one has a table member
  // such as env.
  if (auto kept = set_owned_keys(text, parser, target, item)) return std::move(*kept);
  std::string section;
  write_table(section, target, item);
  const std::string line_break = line_break_of(text);
  section = with_line_break(section, line_break);

  // What of the old entry to take out: its sections (header to last key
  // line; comments after that belong to what follows) and key lines that
  // define it from a parent table.
  const auto& sections = parser.sections();
  // Byte ranges of the old entry, start included and end excluded. Sub-table sections share the
  // target's prefix and are collected too, or their headers would clash with or add to the new
  // ones.
  std::vector<std::pair<std::size_t, std::size_t>> removed;
  std::optional<std::size_t> replace_at;
  for (std::size_t idx = 1; idx < sections.size(); ++idx)
    if (has_prefix(sections[idx].path, target)) {
      removed.emplace_back(sections[idx].header_start, sections[idx].content_end);
      if (!replace_at) replace_at = sections[idx].header_start;
    }
  for (const auto& kl : parser.key_lines())
    if (has_prefix(kl.path, target) && !has_prefix(sections[kl.section].path, target))
      removed.emplace_back(kl.start, kl.end);

  // Three places are possible: where the first old section stood, else after the last section
  // under the servers path, else at the end of the text. The last two follow a section's final key
  // line, so the new header does not capture keys that belong to the table above it.
  std::size_t insert_at = text.size();
  bool after_content = true;
  if (replace_at) {
    insert_at = *replace_at;
    after_content = false;
  } else {
    std::optional<std::size_t> last;
    for (std::size_t idx = 1; idx < sections.size(); ++idx)
      if (has_prefix(sections[idx].path, servers_path)) last = idx;
    if (last) insert_at = sections[*last].content_end;
  }

  std::string out;
  std::size_t cursor = 0;
  // The cursor only moves forward, so a position already passed copies nothing and no byte is
  // written twice.
  auto copy_to = [&](std::size_t until) {
    if (until > cursor) out += text.substr(cursor, until - cursor);
    cursor = std::max(cursor, until);
  };
  std::sort(removed.begin(), removed.end());
  bool inserted = false;
  auto insert = [&] {
    // In place of an old section the spacing before it is already there, so only a section added
    // after other content gets a blank line. After "a = 1" with no line end two breaks are added,
    // after "a = 1\n" one; an empty output gets none.
    if (after_content && !out.empty()) {
      // A blank line between the content before and our section.
      if (out.back() != '\n') out += line_break;
      if (!out.ends_with('\n' + line_break) && !out.ends_with(line_break + line_break)) out += line_break;
    }
    out += section;
    inserted = true;
  };
  // Walks the ranges in order, copying what lies between. With range 40 to 60 of 100 bytes and
  // insertion at 40, bytes 0 to 40 are copied, the section written, the cursor set to 60 and the
  // rest copied below. The test is "<=" so that a section starting right at the insertion point is
  // replaced there.
  for (const auto& [start, end] : removed) {
    if (!inserted && insert_at <= start) {
      copy_to(insert_at);
      insert();
    }
    copy_to(start);
    cursor = std::max(cursor, end);
  }
  // Reached when no removed range starts at or after the insertion point, as when nothing is
  // removed, or when the old keys stood in the parent table above it.
  if (!inserted) {
    copy_to(insert_at);
    insert();
  }
  copy_to(text.size());
  return out;
}

}  // namespace
}  // namespace agent_connect
