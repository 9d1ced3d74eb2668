// Finding the one indexed file a user or an agent names, and keeping agents
// inside the vault.
//
// Stored variants: a file may sit in `embeddings.source_file` under several
// texts (back-slashes, a trailing "/", repeated separators, an upper-case
// drive letter); they are grouped under their canonical path. The lookup is a
// LIKE with the needle between "%" signs, unescaped on purpose ("%" and "_"
// act as wildcards) and ASCII case-insensitive.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// Canonical path -> its stored variants in ascending byte order; the map is
// ordered by byte-wise comparison of the keys.
using SourceFileGroups = std::map<std::string, std::vector<std::string>>;

DbResult<SourceFileGroups> group_source_file_matches(Connection& conn, std::string_view needle);

// The one group the needle means: the only group, or the one whose file name
// equals the needle's (ASCII case-insensitive). Otherwise "Multiple files
// match '{}': {}" naming every key. No group at all gives ("", {}).
DbResult<std::pair<std::string, std::vector<std::string>>> narrow_source_file_groups(
    const SourceFileGroups& groups, std::string_view needle);

// The stored variants of the one matching file; empty when nothing matches.
DbResult<std::vector<std::string>> source_file_variants(Connection& conn, std::string_view needle);

// A name or path to one file: a file that exists under the vault as given is
// taken directly (canonical form, index not consulted); otherwise the index
// is searched and the stored variant equal to the canonical key (else the
// smallest) is returned.
DbResult<std::string> resolve_vault_file_path(const std::string& db_path, const std::string& vault_path,
                                              std::string_view needle);

// resolve_vault_file_path, then refuses ("file is outside the vault folders;
// refused") a path with a ".." component or whose real location (links
// resolved through its deepest existing ancestor) lies outside the vault and
// every watch root (disabled and missing roots included).
// Whether `path` (which need not exist yet) lies in `root` or is `root`: it
// has no ".." component, and its real location (links resolved through its
// deepest existing ancestor) is the real path of `root` or below it, whole
// components compared. False when either cannot be resolved.
bool path_really_within(const std::string& root, const std::string& path);

DbResult<std::string> resolve_vault_file_path_contained(const std::string& db_path,
                                                        const std::string& vault_path,
                                                        std::string_view needle);

}  // namespace db
