// Fact proposals: agents and the facts-file import add facts only as
// "inferred" proposals that the user reviews.
//
// One proposal, in order: domain slug; domain test (only with a grant
// list); kind, statement, fields, tags; open; sources (at least one); then,
// inside one write transaction so that two identical proposals at the same
// moment cannot both be stored and a dispute is never half recorded: the
// parent check, the contradiction check (its dispute group), the duplicate
// test (same domain, kind and comparison key, any status), the insert, the
// contradicted fact's group, and the read-back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db::facts {

inline constexpr std::size_t kMaxBatch = 50;

// {status: "proposed"|"duplicate", message, fact}. `grants` absent: no
// domain test (the facts-file import); present and empty: every domain denied.
DbResult<common::Json> propose_fact(const std::string& db_path, const common::Json& proposal,
                                    const std::string& proposer, const std::optional<std::vector<std::string>>& grants);

// {status: "batch", proposed, duplicates, errors, in_dispute, results}; only
// an empty batch or one over 50 items fails as a whole. Items stand alone:
// each stored item stays stored whatever happens to the later ones.
DbResult<common::Json> propose_facts(const std::string& db_path, const std::vector<common::Json>& items,
                                     const std::string& proposer,
                                     const std::optional<std::vector<std::string>>& grants);

}  // namespace db::facts
