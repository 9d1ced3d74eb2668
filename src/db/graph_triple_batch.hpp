// Batch relationship add: many triples on one connection with per-item
// reports. Predicates are normalised and canonicalised as in the single add
// (new ones join the candidates for later items); a triple already stored is
// skipped ("skipped_duplicate") with its confidence unchanged; a bad item is
// reported in `errors` and the batch goes on. The profile entity is not
// ensured here.
//
// Result: {created, errors: [...], relationships: [{subject, predicate,
// object, status}]}. A storage failure of the duplicate check or the insert
// ends the call with its error; items written before it stay (autocommit).
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

DbResult<common::Json> batch_add_relationships(const std::string& db_path,
                                               const std::vector<common::Json>& items);

}  // namespace db
