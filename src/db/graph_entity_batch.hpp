// Batch entity upsert: many entities on one connection, each created or
// updated as the single upsert does (canonical type, duplicate flag, metadata
// merge), with per-item reports. Unlike the single upsert it trims the id and
// display name, reports invalid items instead of failing, accepts the profile
// id, writes no concept file and reads nothing back.
//
// Result: {created, updated, errors: [...], entities: [{entity_id, status,
// possible_duplicate_of?}]}. A storage failure ends the call with its error;
// items written before it stay written (autocommit, no transaction).
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

DbResult<common::Json> batch_upsert_entities(const std::string& db_path,
                                             const std::vector<common::Json>& items);

}  // namespace db
