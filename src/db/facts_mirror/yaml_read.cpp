#include <yaml-cpp/yaml.h>

#include "db/facts_mirror/yaml.hpp"

namespace db::facts_mirror {
namespace {

using common::Json;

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

common::Result<Json, std::string> read_yaml(std::string_view text) {
  try {
    return to_json(YAML::Load(std::string(text)));
  } catch (const std::exception& e) {
    return common::Err(std::string(e.what()));
  }
}

}  // namespace db::facts_mirror
