// The document claim checker: tests a document, line by line, against the
// facts its citation comments name. Pure: reads no file and no database,
// cannot fail, and may run on any thread.
//
// Steps, per non-empty line (a "segment": comments removed, trimmed; a
// comment-only line hands its citations and no-fact marker to the segment
// above it):
//   1. claim or not (headings only with a digit; else more than three words
//      after one list marker);
//   2. without citations: an uncited claim warning unless marked;
//   3. with citations: each resolved against the table (missing,
//      inaccessible, rejected, unconfirmed, disputed, stale), then numbers,
//      month-year dates, verbatim names and titles of a single cited fact of
//      a name-bearing kind, and seniority words added to a stored title.
// Report keys: ok, summary, issues, facts, limits.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db/fact_check/scanners.hpp"

namespace db::fact_check {

using FactTable = std::map<std::string, CheckedFact>;

common::Json analyze(std::string_view text, const FactTable& table);

}  // namespace db::fact_check
