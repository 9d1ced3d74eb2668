// The fixed block layout of written front matter. Block collections nest by
// two spaces; a sequence under a key starts in the key's own column (as the
// tags do); an item that is a mapping or a sequence starts on the item's line.
#include <fmt/format.h>

#include "common/text.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"

namespace ingestion::okf_sync {
namespace {

using common::Json;

constexpr std::size_t kLongestImplicitKey = 1024;

struct WriteError {
  std::string message;
};

bool is_control(char32_t cp) {
  return (cp < 0x20 && cp != U'\t' && cp != U'\n') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0xFEFF;
}

// Whether the text, written without quotes, reads back as exactly this text.
bool can_stand_plain(std::string_view text) {
  if (text.empty()) return false;
  if (!resolve_plain_scalar(text).is_string()) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(text.front()) != std::string_view::npos) return false;
  if (text.back() == ' ' || text.back() == '\t' || text.back() == ':') return false;
  if (text.starts_with("...")) return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos ||
      text.find(":\t") != std::string_view::npos || text.find("\t#") != std::string_view::npos)
    return false;
  for (char32_t cp : common::decode_utf8(text))
    if (cp == U'\n' || cp == U'\t' || is_control(cp)) return false;
  return true;
}

bool has_control(std::string_view text) {
  for (char32_t cp : common::decode_utf8(text))
    if (is_control(cp)) return true;
  return false;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char32_t cp : common::decode_utf8(text)) {
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(cp))
          out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
        else
          out += common::encode_utf8(std::u32string(1, cp));
    }
  }
  return out + "\"";
}

// A text with line ends as a literal block whose lines sit at `indent`;
// none when the block form could not carry it exactly.
std::optional<std::string> literal_block(std::string_view text, std::size_t indent) {
  if (has_control(text) || text.find('\r') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  const std::string_view last = text.substr(start);
  if (!last.empty()) lines.push_back(last);
  // The block's indentation is taken from its first non-empty line, which
  // must therefore not begin with white space of its own.
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    break;
  }
  std::string chomp = "-";
  if (last.empty()) chomp = text.ends_with("\n\n") || text == "\n" ? "+" : "";
  std::string out = "|" + chomp;
  for (std::string_view line : lines) {
    out += "\n";
    if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
  }
  return out;
}

std::string text_scalar(std::string_view text, std::size_t indent) {
  if (can_stand_plain(text)) return std::string(text);
  if (text.find('\n') != std::string_view::npos)
    if (auto block = literal_block(text, indent)) return *block;
  if (has_control(text) || text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos)
    return double_quoted(text);
  return single_quoted(text);
}

// Keys stay on their line: never a block scalar.
std::string key_scalar(std::string_view key) {
  if (can_stand_plain(key)) return std::string(key);
  if (has_control(key) || key.find('\n') != std::string_view::npos || key.find('\r') != std::string_view::npos)
    return double_quoted(key);
  return single_quoted(key);
}

std::string scalar(const Json& value, std::size_t indent) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  return text_scalar(value.get_ref<const std::string&>(), indent);
}

class Writer {
 public:
  // A mapping whose keys start in column `indent`; the first key's line is
  // already begun when `inline_first` is set.
  common::Result<void, WriteError> mapping(const Json& object, std::size_t indent, bool inline_first,
                                           std::size_t depth) {
    TRY(enter(depth));
    bool first = true;
    for (const auto& [key, value] : object.items()) {
      if (!(first && inline_first)) out_ += std::string(indent, ' ');
      first = false;
      std::string written = key_scalar(key);
      // A key on its own line may be at most 1024 characters long; a longer
      // one (a long text, or a short one whose escapes made it long) is
      // written as an explicit key, its value on the next line.
      if (written.size() > kLongestImplicitKey) {
        out_ += "? " + written + "\n" + std::string(indent, ' ');
      } else {
        out_ += written;
      }
      out_ += ":";
      TRY(value_after_key(value, indent, depth));
      TRY(within_bounds(2));
    }
    return {};
  }

  common::Result<void, WriteError> sequence(const Json& array, std::size_t indent, bool inline_first,
                                            std::size_t depth) {
    TRY(enter(depth));
    bool first = true;
    for (const Json& item : array) {
      if (!(first && inline_first)) out_ += std::string(indent, ' ');
      first = false;
      out_ += "- ";
      if (item.is_object() && !item.empty()) {
        TRY(mapping(item, indent + 2, true, depth + 1));
      } else if (item.is_array() && !item.empty()) {
        TRY(sequence(item, indent + 2, true, depth + 1));
      } else {
        out_ += leaf(item, indent + 2) + "\n";
      }
      TRY(within_bounds(1));
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  // The reader takes no more than its size and node bounds: what would go
  // past them is not written at all. (An alias read once is written out in
  // full at every use, so a few bytes read can be megabytes written.)
  common::Result<void, WriteError> within_bounds(std::size_t nodes) {
    if (!budget_.take() || (nodes > 1 && !budget_.take()))
      return common::Err(WriteError{"document expands to too many nodes"});
    if (out_.size() > db::kMaxYamlBytes)
      return common::Err(WriteError{fmt::format("the front matter would be more than the {} bytes it may have",
                                                db::kMaxYamlBytes)});
    return {};
  }

  common::Result<void, WriteError> enter(std::size_t depth) {
    if (depth > kMaxYamlDepth) return common::Err(WriteError{"recursion limit exceeded"});
    return {};
  }

  common::Result<void, WriteError> value_after_key(const Json& value, std::size_t indent, std::size_t depth) {
    if (value.is_object() && !value.empty()) {
      out_ += "\n";
      return mapping(value, indent + 2, false, depth + 1);
    }
    if (value.is_array() && !value.empty()) {
      out_ += "\n";
      return sequence(value, indent, false, depth + 1);
    }
    out_ += " " + leaf(value, indent + 2) + "\n";
    return {};
  }

  static std::string leaf(const Json& value, std::size_t indent) {
    if (value.is_object()) return "{}";
    if (value.is_array()) return "[]";
    return scalar(value, indent);
  }

  std::string out_;
  db::YamlNodeBudget budget_;
};

}  // namespace

OkfResult<std::string> write_frontmatter_yaml(const OkfFrontmatter& frontmatter) {
  Json top = Json::object();
  top["type"] = frontmatter.type;
  top["title"] = frontmatter.title ? Json(*frontmatter.title) : Json(nullptr);
  top["description"] = frontmatter.description ? Json(*frontmatter.description) : Json(nullptr);
  top["tags"] = Json::array();
  for (const auto& tag : frontmatter.tags) top["tags"].push_back(tag);
  top["resource"] = Json::array();
  for (const auto& resource : frontmatter.resources) {
    top["resource"].push_back(Json{{"url", resource.url},
                                   {"type", resource.type ? Json(*resource.type) : Json(nullptr)},
                                   {"description", resource.description ? Json(*resource.description) : Json(nullptr)}});
  }
  // The five keys above are the record's own; an extra key of the same name
  // would write a second one that no reader accepts.
  for (const auto& [key, value] : frontmatter.extra.items())
    if (!top.contains(key)) top[key] = value;
  Writer writer;
  if (auto written = writer.mapping(top, 0, false, 1); !written)
    return common::Err(OkfError(OkfError::Kind::YamlParse, written.error().message));
  return writer.take();
}

}  // namespace ingestion::okf_sync
