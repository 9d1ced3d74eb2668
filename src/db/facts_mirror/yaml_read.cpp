#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <new>

#include "db/facts_mirror/yaml.hpp"

namespace db::facts_mirror {
namespace {

using common::Json;

// The tree has passed check_yaml_tree: it is no deeper than the depth limit
// and expands to no more nodes than the budget allowed.
Json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // "?" is the tag of a plain scalar; quoted and block scalars carry "!".
      if (node.Tag() == "?")
        if (auto resolved = resolve_plain(text)) return *resolved;
      return text;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const YAML::Node& item : node) out.push_back(to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) {
        const YAML::Node& key = entry.first;
        out[key.IsScalar() ? key.Scalar() : YAML::Dump(key)] = to_json(entry.second);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

common::Result<Json, std::string> read_yaml(std::string_view text, YamlNodeBudget& budget) {
  TRY(check_yaml_size(text, "the block"));
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // No one text gets more than its own bound, whatever the file has left.
    YamlNodeBudget own(std::min(kMaxYamlNodes, budget.left()));
    const std::size_t before = own.left();
    auto bounded = check_yaml_tree(root, own);
    budget.spend(before - own.left());
    if (!bounded) return common::Err(std::move(bounded).error());
    return to_json(root);
  } catch (const std::bad_alloc&) {
    return common::Err(std::string("the block needs more memory than can be had"));
  } catch (const std::exception& e) {
    return common::Err(std::string(e.what()));
  }
}

common::Result<Json, std::string> read_yaml(std::string_view text) {
  YamlNodeBudget budget;
  return read_yaml(text, budget);
}

}  // namespace db::facts_mirror
