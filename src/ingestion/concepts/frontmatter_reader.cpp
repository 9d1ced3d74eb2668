// Strict reading of front matter on top of yaml-cpp's node tree. yaml-cpp
// keeps every key of a mapping (repeats included) in file order and follows
// aliases by sharing nodes, so repeats are found here, and the tree is held
// to the bounds of db/yaml_bounds.hpp (nesting, aliases that contain
// themselves, nodes expanded) before any value is read.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <new>
#include <optional>
#include <set>
#include <sstream>

#include "common/text.hpp"
#include "db/yaml_bounds.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"

namespace ingestion::okf_sync {
namespace {

struct ReadError {
  std::string message;
};

template <class T>
using Read = common::Result<T, ReadError>;

std::string position(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.line < 0) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

ReadError error_at(const YAML::Node& node, std::string message) { return {message + position(node)}; }

bool utf8_throughout(const common::Json& value) {
  if (value.is_string()) return common::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, item] : value.items())
      if (!common::is_valid_utf8(key) || !utf8_throughout(item)) return false;
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (!utf8_throughout(item)) return false;
  }
  return true;
}

// Whether every text read is UTF-8: the parser can make bytes that are not
// (from escapes and from line breaks of other encodings) out of text that is.
bool utf8_throughout(const OkfFrontmatter& fm) {
  const auto ok = [](const std::optional<std::string>& text) { return !text || common::is_valid_utf8(*text); };
  if (!common::is_valid_utf8(fm.type) || !ok(fm.title) || !ok(fm.description)) return false;
  for (const auto& tag : fm.tags)
    if (!common::is_valid_utf8(tag)) return false;
  for (const auto& resource : fm.resources)
    if (!common::is_valid_utf8(resource.url) || !ok(resource.type) || !ok(resource.description)) return false;
  return utf8_throughout(fm.extra);
}

class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  Read<OkfFrontmatter> frontmatter(const YAML::Node& root) {
    db::YamlNodeBudget budget;
    if (auto bounded = db::check_yaml_tree(root, budget); !bounded)
      return common::Err(ReadError{std::move(bounded).error()});
    if (!root.IsMap()) return common::Err(type_error(root, "struct OkfFrontmatter"));
    TRY(check_repeats(root));
    OkfFrontmatter out;
    bool has_type = false;
    for (const auto& entry : root) {
      TRY_ASSIGN(std::string key, key_text(entry.first));
      const YAML::Node value = entry.second;
      if (key == "type") {
        TRY_ASSIGN(out.type, text(value));
        has_type = true;
      } else if (key == "title") {
        TRY_ASSIGN(out.title, optional_text(value));
      } else if (key == "description") {
        TRY_ASSIGN(out.description, optional_text(value));
      } else if (key == "tags") {
        TRY_ASSIGN(out.tags, tags(value));
      } else if (key == "resource") {
        TRY_ASSIGN(out.resources, resources(value));
      } else {
        TRY_ASSIGN(common::Json json, to_json(value));
        out.extra[key] = std::move(json);
      }
    }
    if (!has_type) return common::Err(error_at(root, "missing field `type`"));
    return out;
  }

 private:
  // The words yaml-cpp reads as null lose their spelling; the source keeps it.
  std::string null_spelling(const YAML::Node& node) const {
    const int pos = node.Mark().pos;
    if (pos < 0 || static_cast<std::size_t>(pos) >= source_.size()) return {};
    const std::string_view rest = source_.substr(static_cast<std::size_t>(pos));
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
      if (!rest.starts_with(word)) continue;
      const std::string_view after = rest.substr(word.size());
      if (after.empty() || std::string_view(" \t\r\n,]}#").find(after.front()) != std::string_view::npos)
        return std::string(word);
    }
    return {};
  }

  bool is_plain(const YAML::Node& node) const { return node.Tag() == "?" || node.Tag().empty(); }

  static std::string describe(const YAML::Node& node) {
    if (node.IsSequence()) return "sequence";
    if (node.IsMap()) return "map";
    if (node.IsNull()) return "unit value";
    return fmt::format("string \"{}\"", node.Scalar());
  }

  ReadError type_error(const YAML::Node& node, std::string_view expected) const {
    return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
  }

  // The scalar's text as written: any scalar, a null one by its spelling.
  Read<std::string> text(const YAML::Node& node) const {
    if (node.IsNull()) return null_spelling(node);
    if (!node.IsScalar()) return common::Err(type_error(node, "a string"));
    return node.Scalar();
  }

  Read<std::optional<std::string>> optional_text(const YAML::Node& node) const {
    if (node.IsNull()) return std::optional<std::string>();
    TRY_ASSIGN(std::string value, text(node));
    return std::optional<std::string>(std::move(value));
  }

  Read<std::string> key_text(const YAML::Node& key) const {
    if (key.IsNull()) return null_spelling(key);
    if (!key.IsScalar()) return common::Err(type_error(key, "a string key"));
    return key.Scalar();
  }

  // A list written with no value is empty; "~" or a single word is not a list.
  Read<bool> is_empty_list(const YAML::Node& node) const {
    if (node.IsNull() && null_spelling(node).empty()) return true;
    if (!node.IsSequence()) return common::Err(type_error(node, "a sequence"));
    return false;
  }

  Read<std::vector<std::string>> tags(const YAML::Node& node) const {
    std::vector<std::string> out;
    TRY_ASSIGN(bool empty, is_empty_list(node));
    if (empty) return out;
    for (const auto& item : node) {
      TRY_ASSIGN(std::string tag, text(item));
      out.push_back(std::move(tag));
    }
    return out;
  }

  Read<std::vector<OkfResource>> resources(const YAML::Node& node) const {
    std::vector<OkfResource> out;
    TRY_ASSIGN(bool empty, is_empty_list(node));
    if (empty) return out;
    for (const auto& item : node) {
      if (!item.IsMap()) return common::Err(type_error(item, "struct OkfResource"));
      TRY(check_repeats(item));
      OkfResource resource;
      bool has_url = false;
      for (const auto& entry : item) {
        TRY_ASSIGN(std::string key, key_text(entry.first));
        if (key == "url") {
          TRY_ASSIGN(resource.url, text(entry.second));
          has_url = true;
        } else if (key == "type") {
          TRY_ASSIGN(resource.type, optional_text(entry.second));
        } else if (key == "description") {
          TRY_ASSIGN(resource.description, optional_text(entry.second));
        }
      }
      if (!has_url) return common::Err(error_at(item, "missing field `url`"));
      out.push_back(std::move(resource));
    }
    return out;
  }

  Read<void> check_repeats(const YAML::Node& map) const {
    std::set<std::string> seen;
    for (const auto& entry : map) {
      TRY_ASSIGN(std::string key, key_text(entry.first));
      if (!seen.insert(key).second)
        return common::Err(error_at(entry.first, fmt::format("duplicate field `{}`", key)));
    }
    return {};
  }

  Read<common::Json> to_json(const YAML::Node& node) {
    if (node.IsNull()) return common::Json(nullptr);
    if (node.IsScalar()) {
      if (is_plain(node)) return resolve_plain_scalar(node.Scalar());
      return common::Json(node.Scalar());
    }
    if (node.IsSequence()) {
      common::Json out = common::Json::array();
      for (const auto& item : node) {
        TRY_ASSIGN(common::Json value, to_json(item));
        out.push_back(std::move(value));
      }
      return out;
    }
    TRY(check_repeats(node));
    common::Json out = common::Json::object();
    for (const auto& entry : node) {
      TRY_ASSIGN(std::string key, key_text(entry.first));
      TRY_ASSIGN(common::Json value, to_json(entry.second));
      out[key] = std::move(value);
    }
    return out;
  }

  std::string_view source_;
};

}  // namespace

namespace {

OkfError parse_error(std::string message) { return OkfError(OkfError::Kind::YamlParse, std::move(message)); }

std::string line_column(std::string_view text, std::size_t pos) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// Watches the parser's events for one document. yaml-cpp takes a "," that
// stands where a node should start, outside any flow collection, as a token
// that no rule consumes: every further document it is asked for is the same
// empty one at that ",", so reading "all documents" never ends and fills
// memory. Such a document is a single null event sitting on a ",".
class StrayCommaCheck final : public YAML::EventHandler {
 public:
  explicit StrayCommaCheck(std::string_view source) : source_(source) {}

  void OnDocumentStart(const YAML::Mark&) override {
    events_ = 0;
    null_at_ = -1;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    if (events_++ == 0) null_at_ = mark.pos;
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { ++events_; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { ++events_; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++events_;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++events_;
  }
  void OnMapEnd() override {}

  // The offset of the "," when the last document was such a one.
  std::optional<std::size_t> stray_comma() const {
    if (events_ != 1 || null_at_ < 0) return std::nullopt;
    const auto at = static_cast<std::size_t>(null_at_);
    if (at >= source_.size() || source_[at] != ',') return std::nullopt;
    return at;
  }

 private:
  std::string_view source_;
  int events_ = 0;
  int null_at_ = -1;
};

}  // namespace

bool front_matter_names_type(std::string_view yaml) {
  if (yaml.size() > db::kMaxYamlBytes || !common::is_valid_utf8(yaml)) return true;  // the reader says why
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return false;
    for (const auto& entry : root)
      if (entry.first.IsScalar() && entry.first.Scalar() == "type") return true;
    return false;
  } catch (const YAML::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

OkfResult<OkfFrontmatter> read_frontmatter_yaml(std::string_view yaml) {
  if (auto sized = db::check_yaml_size(yaml, "the front matter"); !sized)
    return common::Err(parse_error(std::move(sized).error()));
  // YAML is Unicode text; bytes that are not UTF-8 would come back from the
  // writer's quoted forms as replacement characters, and two keys that
  // differ only there would then be one key twice.
  if (!common::is_valid_utf8(yaml)) return common::Err(parse_error("stream did not contain valid UTF-8"));
  try {
    // Documents are counted by the event parser, which is asked for two at
    // most, before any node is built: the front matter is one document.
    std::size_t documents = 0;
    {
      std::istringstream stream{std::string(yaml)};
      YAML::Parser parser(stream);
      StrayCommaCheck shape(yaml);
      while (documents < 2 && parser.HandleNextDocument(shape)) {
        ++documents;
        if (auto at = shape.stray_comma())
          return common::Err(parse_error("unexpected ',' outside a flow collection at " + line_column(yaml, *at)));
      }
    }
    if (documents == 0)
      return common::Err(parse_error("EOF while parsing a value: the front matter is empty"));
    if (documents > 1)
      return common::Err(parse_error("deserializing from YAML containing more than one document is not supported"));
    const YAML::Node document = YAML::Load(std::string(yaml));
    Reader reader(yaml);
    auto read = reader.frontmatter(document);
    if (!read) return common::Err(parse_error(std::move(read).error().message));
    if (!utf8_throughout(*read)) return common::Err(parse_error("stream did not contain valid UTF-8"));
    return std::move(read).value();
  } catch (const YAML::Exception& e) {
    std::string message = e.what();
    if (message.starts_with("yaml-cpp: ")) message.erase(0, 10);
    return common::Err(parse_error(std::move(message)));
  } catch (const std::bad_alloc&) {
    // One file's front matter must not end the service.
    return common::Err(parse_error("the front matter needs more memory than can be had"));
  }
}

}  // namespace ingestion::okf_sync
