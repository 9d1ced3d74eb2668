// Document provenance: a vault file is source material (the default, also
// when it has no row) or derived (generated from other content). Rows of
// `document_provenance` are keyed by canonical path; a path is always
// canonicalised before it is compared, stored keys are taken as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// Records "source" or "derived" (exact text) for the path, replacing an
// earlier row; returns the canonical key. The file need not exist.
DbResult<std::string> set_document_provenance(const std::string& db_path, std::string_view file_path,
                                              const std::string& provenance, const std::string& set_by);

// Whether the file is flagged derived. Every failure answers false.
bool is_document_derived(const std::string& db_path, std::string_view file_path);

// The stored keys of every derived row.
DbResult<std::unordered_set<std::string>> derived_source_files(Connection& conn);

// Adds `provenance` and `likely_generated` to each ingested-file object.
DbResult<void> annotate_file_provenance(Connection& conn, std::vector<common::Json>& files);

// The search hits the provenance filter keeps, in order, each labelled with
// `provenance`. With a filter only hits of exactly that label stay; without
// one derived hits stay only when `include_derived`.
DbResult<std::vector<common::Json>> apply_provenance(Connection& conn, std::vector<common::Json> hits,
                                                     bool include_derived,
                                                     const std::optional<std::string>& provenance);

}  // namespace db
