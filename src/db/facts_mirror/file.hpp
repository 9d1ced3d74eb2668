// The facts file on disk: "facts.md" and its sidecar ".facts.md.exported"
// (the digest of the text last written) in a folder outside every watched
// folder, so agents cannot read the file through search. An export refuses
// to overwrite a file edited since it was written, unless forced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db::facts_mirror {

inline constexpr const char* kFactsFileName = "facts.md";
inline constexpr const char* kSidecarName = ".facts.md.exported";

// Refuses a folder that a watched folder contains, by text (case ignored)
// or once links are resolved, naming the first such watched folder as given.
DbResult<void> ensure_outside_vault(const std::filesystem::path& folder, const std::vector<std::string>& watched);
// Tens of thousands of facts fit many times over; a larger file is refused
// before it is read.
inline constexpr std::uintmax_t kMaxFactsFileBytes = 64ull << 20;
DbResult<std::string> read_file(const std::filesystem::path& folder);
// Creates the folder, replaces "facts.md" through a temporary file and a
// rename (a crash never leaves a torn file), then records its digest.
DbResult<void> write_file(const std::filesystem::path& folder, const std::string& text);
// {status: "written", path, facts} or {status: "needs_import", path, message}.
// ("export" is a keyword of the language, hence the name.)
DbResult<common::Json> export_facts(const std::string& db_path, const std::filesystem::path& folder,
                                    const std::vector<std::string>& watched, bool force);

}  // namespace db::facts_mirror
