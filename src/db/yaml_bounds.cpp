/*
 * Walks a parsed YAML tree once, depth first, before a caller does, and stops at the first broken
 * bound. The check keeps the collections around the current node on a path, which gives both the
 * depth and the test for a cycle. Nodes are charged to the caller's budget, so several trees
 * checked with one budget share its limit.
 */
#include "db/yaml_bounds.hpp"

#include <fmt/format.h>

#include <vector>

namespace db {
namespace {

std::string position(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.line < 0) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

class TreeCheck {
 public:
  explicit TreeCheck(YamlNodeBudget& budget) : budget_(budget) {}

  common::Result<void, std::string> visit(const YAML::Node& node) {
    // Scalars count here too: one inside 128 nested lists fails, inside 127 it passes.
    if (path_.size() >= kMaxYamlDepth) return common::Err("recursion limit exceeded" + position(node));
    if (!budget_.take()) return common::Err("document expands to too many nodes" + position(node));
    if (!node.IsSequence() && !node.IsMap()) return {};
    // Only a collection can hold itself, and only through an alias of one
    // of the collections around it.
    for (const YAML::Node& outer : path_)
      if (outer.is(node))
        return common::Err("recursion limit exceeded: an alias refers to a collection that contains it" +
                           position(node));
    path_.push_back(node);
    if (node.IsSequence()) {
      for (const auto& item : node) TRY(visit(item));
    } else {
      for (const auto& entry : node) {
        TRY(visit(entry.first));
        TRY(visit(entry.second));
      }
    }
    // Only ancestors stay on the path, so siblings may share an alias without being taken for a
    // cycle.
    path_.pop_back();
    return {};
  }

 private:
  YamlNodeBudget& budget_;
  std::vector<YAML::Node> path_;
};

}  // namespace

common::Result<void, std::string> check_yaml_size(std::string_view text, std::string_view what) {
  if (text.size() <= kMaxYamlBytes) return {};
  return common::Err(
      fmt::format("{} is {} bytes, more than the {} bytes it may have", what, text.size(), kMaxYamlBytes));
}

common::Result<void, std::string> check_yaml_tree(const YAML::Node& root, YamlNodeBudget& budget) {
  TreeCheck check(budget);
  return check.visit(root);
}

}  // namespace db
