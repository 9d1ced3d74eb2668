// Schema creation: brings a database file to the current schema. Runs at
// every start before anything else touches the database. There is no version
// number; every step is safe to repeat.
#pragma once

#include <string>

#include "db/error.hpp"

namespace db {

DbResult<void> initialize_schema(const std::string& db_path);

}  // namespace db
