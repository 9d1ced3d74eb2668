// The one guard of the reserved user-profile entity on generic entity writes:
// "profile-default" may only be written by the dedicated profile sync path,
// so every generic upsert (single or batch) asks here first. Pure apart from
// the refusal line on standard error; any thread may call.
#pragma once

#include <string_view>

#include "db/error.hpp"

namespace db {

// Whether the id, exactly as it would be stored, names the profile entity.
bool is_reserved_entity_id(std::string_view entity_id);

// Nothing for an ordinary id. For the profile id: prints the refusal line and
// answers the ReservedEntity error.
DbResult<void> refuse_reserved_entity_write(std::string_view entity_id);

}  // namespace db
