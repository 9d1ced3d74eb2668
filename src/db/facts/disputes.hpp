// Moving a fact to another domain or kind, and settling disputes: keep one
// fact of a group (confirmed, the others rejected) or dissolve the group.
// A move to another domain cuts every link that would cross domains: its
// parent link, its children's links and its place in a dispute group. Each
// operation's writes stand or fall together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db::facts {

// Blank or absent domain/kind keep the current value. {status: "unchanged",
// changed: false, fact} or {status: "recategorized", changed: true,
// detached_parent, detached_children, left_dispute, fact}.
DbResult<common::Json> recategorize_fact(const std::string& db_path, const std::string& id,
                                         const std::optional<std::string>& domain,
                                         const std::optional<std::string>& kind);
// {status: "resolved", rejected_others, fact}.
DbResult<common::Json> resolve_dispute(const std::string& db_path, const std::string& id, const common::Json& edits,
                                       const std::string& reviewer);
// The number of facts whose dispute group was cleared.
DbResult<std::int64_t> dismiss_dispute(const std::string& db_path, const std::string& id);

}  // namespace db::facts
