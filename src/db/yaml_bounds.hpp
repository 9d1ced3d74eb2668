// Bounds for every reader of YAML the user writes (front matter, the facts
// file). yaml-cpp follows an alias by sharing the node it names, so a few
// bytes can stand for an exponential number of nodes ("billion laughs") or
// for a node that contains itself ("a: &a [*a]"); anything that walks the
// tree recursively then runs out of time, memory or stack. The tree is
// checked here, before any walk of the caller's, without copying anything.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace db {

// One block of YAML is a few lines; the parser's own memory grows with what
// it is given.
inline constexpr std::size_t kMaxYamlBytes = 256 * 1024;
inline constexpr std::size_t kMaxYamlDepth = 128;
// Nodes one text may expand to with every alias counted at each use.
inline constexpr std::size_t kMaxYamlNodes = 1'000'000;

// Nodes left to a text, or to several texts read as one file.
class YamlNodeBudget {
 public:
  explicit YamlNodeBudget(std::size_t nodes = kMaxYamlNodes) : left_(nodes) {}
  // False once the budget is spent.
  bool take() { return left_ > 0 && (--left_, true); }
  std::size_t left() const { return left_; }
  void spend(std::size_t nodes) { left_ -= nodes < left_ ? nodes : left_; }

 private:
  std::size_t left_;
};

// "<what> is N bytes, more than the M bytes it may have" when `text` is
// larger than kMaxYamlBytes.
common::Result<void, std::string> check_yaml_size(std::string_view text, std::string_view what);

// Fails with a message ending in the node's position ("at line L column C")
// when the tree nests deeper than kMaxYamlDepth ("recursion limit
// exceeded"), contains itself through an alias (the same words, with the
// cause), or expands to more nodes than `budget` has left ("document expands
// to too many nodes"). Every node visited is taken from `budget`.
common::Result<void, std::string> check_yaml_tree(const YAML::Node& root, YamlNodeBudget& budget);

}  // namespace db
