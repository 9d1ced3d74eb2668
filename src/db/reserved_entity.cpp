/*
 * Both functions rest on one exact comparison with the profile id, so check and refusal cannot
 * disagree.
 */
#include "db/reserved_entity.hpp"

#include "db/profile_entity.hpp"

namespace db {

bool is_reserved_entity_id(std::string_view entity_id) { return entity_id == kProfileEntityId; }

DbResult<void> refuse_reserved_entity_write(std::string_view entity_id) {
  if (!is_reserved_entity_id(entity_id)) return {};
  // Only an id equal to the constant gets here.
  return common::Err(DbError::reserved_entity(kProfileEntityId));
}

}  // namespace db
