// The SQL function unicode_lower(text): full Unicode lower-casing (utf8proc),
// which SQLite's own LOWER lacks (it folds ASCII only, so "Ärger" would never
// match "ärger"). Registered per connection by the queries that need it.
#pragma once

#include "db/sqlite.hpp"

namespace db {

// Registers unicode_lower on the connection. NULL gives NULL; a non-text
// value is lowered as its text form.
SqlResult<void> register_unicode_lower(Connection& conn);

}  // namespace db
