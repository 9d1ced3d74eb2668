// UUIDs in their lower-case hyphenated form.
#pragma once

#include <string>
#include <string_view>

namespace common {

// A random (version 4) UUID.
std::string uuid_v4();

// A name-based (version 5, SHA-1) UUID of `name` in the namespace given as a
// UUID text (for example the URL namespace "6ba7b811-9dad-11d1-80b4-00c04fd430c8").
std::string uuid_v5(std::string_view namespace_uuid, std::string_view name);

inline constexpr std::string_view kUuidNamespaceDns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view kUuidNamespaceUrl = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view kUuidNamespaceOid = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

}  // namespace common
