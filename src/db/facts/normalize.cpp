/*
 * Turns raw JSON arguments into the values a fact stores, or into a refusal. Texts pass through
 * one helper that gives an empty string for an absent, null or non-string value, so a required
 * text refuses all of these alike and an optional note is left out. The time functions bring
 * stamps to one form, and the comparison key is computed afresh on both sides whenever two
 * statements are compared.
 */
#include "db/facts/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/facts/record.hpp"
#include "db/provenance.hpp"

namespace db::facts {
namespace {

using common::Json;

std::string trimmed_text(const Json* value) {
  return value && value->is_string() ? std::string(common::trim(value->get_ref<const std::string&>())) : std::string();
}

// Tests single bytes, so each byte of a multi-byte UTF-8 character fails and a slug such as "café"
// is refused.
bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool starts_with_dot_slash(std::string_view s) { return s.size() >= 2 && s[0] == '.' && s[1] == '/'; }

}  // namespace

DbResult<std::string> normalize_slug(std::string_view name, const Json* value) {
  const std::string trimmed = trimmed_text(value);
  if (trimmed.empty()) return common::Err(err(fmt::format("'{}' is required", name)));
  std::u32string cps = common::decode_utf8(common::to_lower(trimmed));
  // Works on code points so that non-ASCII spaces are replaced before the byte test. Runs are not
  // collapsed: "Job  Title" with two spaces becomes "job__title".
  for (char32_t& cp : cps)
    if (common::is_white_space(cp)) cp = U'_';
  std::string slug = common::encode_utf8(cps);
  bool valid = cps.size() <= kMaxSlugChars;
  for (char c : slug) valid = valid && is_slug_char(c);
  if (!valid)
    return common::Err(err(fmt::format("'{}' must be letters, digits, '_' or '-' (max {} chars), got '{}'", name,
                                       kMaxSlugChars, trimmed)));
  return slug;
}

DbResult<std::string> normalize_statement(const Json* value) {
  std::string trimmed = trimmed_text(value);
  if (trimmed.empty()) return common::Err(err("'statement' is required"));
  // Counts characters, not bytes, after trimming. A longer text is refused rather than cut.
  if (common::char_count(trimmed) > kMaxStatementChars)
    return common::Err(err(fmt::format("'statement' must be at most {} characters", kMaxStatementChars)));
  return trimmed;
}

DbResult<Json> normalize_fields(const Json* value) {
  // Absent and null both mean no fields; an object is taken over with its contents unchecked.
  if (!value || value->is_null()) return Json::object();
  if (value->is_object()) return *value;
  return common::Err(err("'fields' must be an object of structured values (dates, numbers, titles)"));
}

DbResult<std::vector<std::string>> normalize_tags(const Json* value) {
  std::vector<std::string> out;
  // Only an absent key means no tags; an explicit null is not an array and is refused below.
  if (!value) return out;
  if (!value->is_array()) return common::Err(err("'tags' must be an array of strings"));
  for (const Json& item : *value) {
    if (!item.is_string()) return common::Err(err("'tags' must be an array of strings"));
    std::string tag = common::to_lower(common::trim(item.get_ref<const std::string&>()));
    // Blank tags and repeats are skipped and the first position is kept: ["Work", " work ", ""]
    // gives ["work"].
    if (tag.empty() || std::find(out.begin(), out.end(), tag) != out.end()) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

DbResult<std::vector<Json>> normalize_sources(Connection& conn, const Json* value) {
  std::vector<Json> out;
  if (!value) return out;
  if (!value->is_array()) return common::Err(err("'sources' must be an array of {file, note?} objects"));
  TRY_ASSIGN(auto derived_paths, derived_source_files(conn));
  std::vector<std::string> derived;
  derived.reserve(derived_paths.size());
  for (const std::string& path : derived_paths) derived.push_back(common::to_lower(path));
  for (const Json& item : *value) {
    const Json* file = member(item, "file");
    std::string file_value = trimmed_text(file);
    if (file_value.empty()) return common::Err(err("each source needs a non-empty 'file'"));
    // The slashes are changed in the stored text too, while lower-casing and the removal of a
    // leading "./" affect only the comparison key.
    for (char& c : file_value)
      if (c == '\\') c = '/';
    std::string key = common::to_lower(file_value);
    std::string_view rest = key;
    while (starts_with_dot_slash(rest)) rest.remove_prefix(2);
    for (const std::string& path : derived) {
      // A shorter source matches at a path boundary only: for the derived "out/docs/cv.md",
      // "cv.md" and "docs/cv.md" match, but "v.md" does not, as a "c" stands before it. The size
      // test keeps the index from wrapping below zero.
      const bool same = path == rest || (path.size() > rest.size() && path.ends_with(rest) &&
                                         path[path.size() - rest.size() - 1] == '/');
      if (same)
        return common::Err(err(fmt::format("source '{}' is a derived (generated) document and cannot back a fact "
                                           "\u2014 cite the primary source instead",
                                           file_value)));
    }
    // Built afresh, so keys other than file and note are dropped.
    Json source = Json::object();
    source["file"] = file_value;
    if (std::string note = trimmed_text(member(item, "note")); !note.empty()) source["note"] = note;
    out.push_back(std::move(source));
  }
  return out;
}

std::string now_timestamp() { return common::utc_millis_z_now(); }

std::string normalize_timestamp(std::string_view text) {
  const std::string_view trimmed = common::trim(text);
  if (trimmed.empty()) return std::string();
  // The zone-less layouts (a space or "T", an optional fraction) read as UTC.
  auto zoneless = [&]() -> std::optional<common::TimePoint> {
    // 19 is the length of "2024-05-01 10:20:30" and index 10 its separator; the length test must
    // come first to keep the index in range.
    if (trimmed.size() < 19 || (trimmed[10] != ' ' && trimmed[10] != 'T')) return std::nullopt;
    const std::string_view tail = trimmed.substr(19);
    if (!tail.empty()) {
      if (tail[0] != '.' || tail.size() == 1) return std::nullopt;
      for (char c : tail.substr(1))
        if (c < '0' || c > '9') return std::nullopt;
    }
    return common::parse_rfc3339(std::string(trimmed) + "Z");
  };
  // The clock's nanosecond time points span the years 1678 to 2261; a
  // received stamp outside them stays as written rather than overflow.
  int year = 0;
  // All of the first four bytes must be read as the number: "20-1" stops after two and is returned
  // as written.
  const char* digits_end = trimmed.data() + std::min<std::size_t>(4, trimmed.size());
  auto [year_end, year_ec] = std::from_chars(trimmed.data(), digits_end, year);
  if (year_ec != std::errc() || year_end != trimmed.data() + 4 || year < 1678 || year > 2261)
    return std::string(trimmed);
  // The form with a zone is tried first, so an offset is honoured: "2024-05-01T10:00:00+02:00"
  // becomes "2024-05-01T08:00:00.000Z".
  std::optional<common::TimePoint> parsed = common::parse_rfc3339(trimmed);
  if (!parsed) parsed = zoneless();
  if (!parsed) return std::string(trimmed);
  return common::utc_millis_z(*parsed);
}

Json with_normalized_timestamps(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(with_normalized_timestamps(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  // Only lists are descended into; an object or list held by a member is copied unchanged, as is a
  // "*_at" member that is not a string.
  for (const auto& [key, member_value] : value.items()) {
    if (key.ends_with("_at") && member_value.is_string())
      out[key] = normalize_timestamp(member_value.get_ref<const std::string&>());
    else
      out[key] = member_value;
  }
  return out;
}

// "Lives  in Paris " gives "lives in paris". Punctuation still counts, so a closing full stop
// makes a different key.
std::string normalized_for_compare(std::string_view text) {
  std::string joined;
  for (std::string_view piece : common::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(piece);
  }
  return common::to_lower(joined);
}

}  // namespace db::facts
