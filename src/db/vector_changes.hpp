// Following the change log: a kept snapshot brought forward to a newer key
// by reading only the rows written since (see vector_index.hpp, invariant
// 3). Pure functions of the snapshot and the caller's read transaction.
#pragma once

#include <memory>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"
#include "db/vector_index.hpp"
#include "db/vector_segments.hpp"

namespace db::vector_detail {

// The newest of `kept` that the log reaches, brought forward to `key`; none
// when the log cannot say what changed (no log, trimmed past the snapshot)
// or a changed row is one the fast path cannot hold.
DbResult<std::shared_ptr<VectorSnapshot>> follow_changes(Connection& conn,
                                                         const std::vector<std::shared_ptr<const VectorSnapshot>>& kept,
                                                         const EmbeddingsChangeKey& key);

// Forgets what the change keys learnt of each database's triggers.
void clear_change_key_facts();

}  // namespace db::vector_detail
