// The reserved user-profile entity: rowid 1, id "profile-default".
#pragma once

namespace db {

inline constexpr const char* kProfileEntityId = "profile-default";
// A condition on knowledge_graph rows that leaves out the triples of the
// profile entity (as subject or object), for readers without the profile.
inline constexpr const char* kWithoutProfileTriples =
    "subject_id != 'profile-default' AND object_id != 'profile-default'";
inline constexpr const char* kProfileEntityType = "User_Profile";
inline constexpr const char* kProfileDefaultName = "My Profile";
// The id older versions used for the same entity.
inline constexpr const char* kLegacyProfileEntityId = "exec-profile-default";

}  // namespace db
