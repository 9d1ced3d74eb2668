// Importing the user's edits of facts.md: each fenced YAML block is
// analysed against the facts in the store (create, update, unchanged, skip,
// stale or error), the plan of the whole file is previewed with the digest
// of the text read, and the import applies the plan only while the file
// still has that digest. Importing never deletes a fact and never changes
// a status through an edit; a fact the user wrote is stored confirmed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db::facts_mirror {

struct OpCreate {
  std::string domain, kind, statement;
  common::Json fields;
  std::vector<std::string> tags;
};
struct OpUpdate {
  std::string id;
  std::optional<std::string> domain, kind;
  common::Json patch = common::Json::object();
};
struct OpNothing {};
using Op = std::variant<OpNothing, OpCreate, OpUpdate>;

struct Item {
  std::string label;
  std::vector<std::string> changes;
  std::optional<std::string> note;
  Op op;
  std::string action;
  std::size_t line = 0;
  // {action, label, line, changes, note}
  common::Json to_json() const;
};

// Facts of the store that are not rejected, keyed by id.
using ComparisonSet = std::map<std::string, common::Json>;

std::string short_text(const std::string& text);
// A comma-separated string as a list of pieces; any other value unchanged.
common::Json tags_of(const common::Json& value);
Item analyze_block(std::size_t line, const std::string& block, const ComparisonSet& facts);
std::size_t count(const std::vector<Item>& items, const std::string& action);

struct Plan {
  std::string digest;
  std::vector<Item> items;
  std::uint64_t not_in_file = 0;
};
// The plan of a file's text against `facts` (what build_plan compares with).
Plan plan_blocks(const std::string& text, const ComparisonSet& facts);
DbResult<Plan> build_plan(const std::string& db_path, const std::string& text);
DbResult<common::Json> preview_import(const std::string& db_path, const std::filesystem::path& folder,
                                      const std::vector<std::string>& watched);
DbResult<common::Json> apply_import(const std::string& db_path, const std::filesystem::path& folder,
                                    const std::vector<std::string>& watched, const std::string& digest);

}  // namespace db::facts_mirror
