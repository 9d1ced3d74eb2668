// Agents' reads of the facts: only granted domains, never rejected facts,
// unconfirmed facts only when asked for (and counted when hidden), filters,
// a fixed order (lower-cased domain, kind, statement; stable) and pages in a
// full or compact form. A refused domain is denied before the database is
// opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db::facts {

struct FactQuery {
  bool compact = false;
  std::optional<std::string> domain;
  std::vector<std::string> tags;
  std::optional<std::string> kind;
  std::optional<std::string> query;  // trimmed, lower-cased
  bool include_unconfirmed = false;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  // From the tool's arguments; refuses a bad format, slug or tag list.
  static DbResult<FactQuery> from_json(const common::Json& arguments);
};

inline constexpr std::uint64_t kDefaultFactLimit = 50;
inline constexpr std::uint64_t kMaxFactLimit = 200;

// {total, returned, offset, next_offset, format, unconfirmed_hidden,
// disputed, accessible_domains, facts}. `grants` absent: unrestricted.
DbResult<common::Json> get_facts(const std::string& db_path, const FactQuery& query,
                                 const std::optional<std::vector<std::string>>& grants);

}  // namespace db::facts
