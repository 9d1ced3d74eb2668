// The facts file "facts.md": its text rendered from the facts store, and
// the fingerprints that tie a file to the store: a fact's rev (8 hex digits
// of the SHA-256 of the canonical JSON of its editable content: domain,
// kind, statement, fields, tags) and the digest of a whole text.
//
// Layout: the 12-line introduction; per fact, in (domain, kind, statement)
// order lower-cased, a "## {domain}  ({n} fact[s])" heading at each change
// of domain, then "### {title} ({kind}, {status}[, disputed])" and the
// fact's YAML mapping in a "```yaml" fence; rejected facts are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db::facts_mirror {

// Members sorted by key bytes at every depth; arrays keep their order.
common::Json canonical(const common::Json& value);
// Compact text of the canonical form ("/" unescaped, raw UTF-8).
std::string canonical_text(const common::Json& value);
std::string hex(std::string_view bytes);
// SHA-256 of the bytes, 64 lower-case hex digits.
std::string digest_of(std::string_view bytes);
std::string rev_of(const std::string& domain, const std::string& kind, const std::string& statement,
                   const common::Json& fields, const std::vector<std::string>& tags);
// The rev of a fact object (text members of `tags` only).
std::string fact_rev(const common::Json& fact);
// The ten-key YAML block of a fact object, read-only lines marked, without
// a trailing line break.
std::string block_for(const common::Json& fact);
DbResult<std::string> render(const std::string& db_path);

}  // namespace db::facts_mirror
