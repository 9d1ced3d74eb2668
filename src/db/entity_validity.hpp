// Whether a name found automatically in a document is worth an entity, and
// the lookup of the person (or the user's own profile) that carries a name.
// The two tests are pure and thread-safe; the lookup reads the caller's
// connection and answers none on any failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace db::entity_validity {

// True when the name is junk for the type: under 2 characters, the type
// itself, a placeholder ("n/a", "unknown", ...), a stop word, for the type
// "person" (any ASCII case) not a plausible person's name, and for any other
// type a role phrase holding the word "for" or "at".
bool is_junk_entity_name(std::string_view entity_type, std::string_view name);

// True for 2 to 4 words (name particles inside do not count), each made of
// letters and ' - . U+2019 only, starting with an upper-case letter, not all
// capitals, not a title, role, heading or company word; single upper-case
// initials are allowed beside at least one full word.
bool is_plausible_person_name(std::string_view text);

// The word without its leading and trailing characters that are neither
// letters nor digits; inner characters stay.
std::string strip_name_punctuation(std::string_view word);

// True when the word's letters are exactly one upper-case letter.
bool is_initial(std::string_view stripped_word);

}  // namespace db::entity_validity

namespace db {

// The id of the "Person" or profile entity whose display name equals the
// trimmed name (ASCII case ignored): the profile first, then the smallest id.
std::optional<std::string> find_person_entity_id(Connection& conn, std::string_view name);

}  // namespace db
