// Strict reading of front matter on top of yaml-cpp's node tree. yaml-cpp
// keeps every key of a mapping (repeats included) in file order and follows
// aliases by sharing nodes, so repeats are found here, nesting is measured
// here (an alias may even point back at its own ancestor), and the values of
// extra keys are expanded within a node budget.
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <set>

#include "ingestion/concepts/frontmatter_yaml.hpp"

namespace ingestion::okf_sync {
namespace {

// Nodes that the values of one front matter may expand to; aliases can make
// a small text stand for an exponential number of nodes.
constexpr std::size_t kMaxExpandedNodes = 1'000'000;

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

class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  Read<OkfFrontmatter> frontmatter(const YAML::Node& root) {
    TRY(check_depth(root, 1));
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

  Read<void> check_depth(const YAML::Node& node, std::size_t depth) {
    if (depth > kMaxYamlDepth) return common::Err(error_at(node, "recursion limit exceeded"));
    if (++visited_ > kMaxExpandedNodes) return common::Err(error_at(node, "document expands to too many nodes"));
    if (node.IsSequence()) {
      for (const auto& item : node) TRY(check_depth(item, depth + 1));
    } else if (node.IsMap()) {
      for (const auto& entry : node) {
        TRY(check_depth(entry.first, depth + 1));
        TRY(check_depth(entry.second, depth + 1));
      }
    }
    return {};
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
    if (++expanded_ > kMaxExpandedNodes) return common::Err(error_at(node, "document expands to too many nodes"));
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
  std::size_t visited_ = 0;
  std::size_t expanded_ = 0;
};

}  // namespace

OkfResult<OkfFrontmatter> read_frontmatter_yaml(std::string_view yaml) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(yaml));
  } catch (const YAML::Exception& e) {
    std::string message = e.what();
    if (message.starts_with("yaml-cpp: ")) message.erase(0, 10);
    return common::Err(OkfError(OkfError::Kind::YamlParse, std::move(message)));
  }
  if (documents.empty())
    return common::Err(OkfError(OkfError::Kind::YamlParse, "EOF while parsing a value: the front matter is empty"));
  if (documents.size() > 1)
    return common::Err(OkfError(OkfError::Kind::YamlParse,
                                "deserializing from YAML containing more than one document is not supported"));
  Reader reader(yaml);
  auto read = reader.frontmatter(documents.front());
  if (!read) return common::Err(OkfError(OkfError::Kind::YamlParse, std::move(read).error().message));
  return std::move(read).value();
}

}  // namespace ingestion::okf_sync
