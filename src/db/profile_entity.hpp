// The reserved user-profile entity: rowid 1, id "profile-default".
#pragma once

namespace db {

inline constexpr const char* kProfileEntityId = "profile-default";
inline constexpr const char* kProfileEntityType = "User_Profile";
inline constexpr const char* kProfileDefaultName = "My Profile";
// The id older versions used for the same entity.
inline constexpr const char* kLegacyProfileEntityId = "exec-profile-default";

}  // namespace db
