// A small JSON Schema checker for the keywords the tool catalogue uses:
// type (a name or a list of names), properties, required, items, enum,
// maxItems, maxLength, minimum, maximum and additionalProperties (false);
// description and default are annotations. Any other keyword is
// reported, so a schema the checker cannot judge never passes silently.
//
//   auto problems = schema_check::validate(tool["outputSchema"], structured);
//   EXPECT_TRUE(problems.empty()) << schema_check::describe(problems);
//
// Each problem names the place in the value as a JSON-pointer-like path.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace schema_check {

// A type name not listed here matches nothing, so a misspelt type in a schema shows up as a
// problem instead of passing.
inline bool has_type(const common::Json& value, const std::string& type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "string") return value.is_string();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "number") return value.is_number();
  // A float with a whole value counts as an integer: 3.0 passes, 2.5 does not. The finiteness test
  // is needed because infinity equals its own floor.
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

// Appends to problems and carries on after a finding, so one run lists everything. The path grows
// with each level, for example $/events/0/seq.
inline void validate_into(const common::Json& schema, const common::Json& value, const std::string& where,
                          std::vector<std::string>& problems) {
  if (!schema.is_object()) {
    problems.push_back(where + ": schema is not an object");
    return;
  }
  for (const auto& [keyword, rule] : schema.items()) {
    if (keyword == "description" || keyword == "default") continue;
    if (keyword == "type") {
      // One matching name is enough. A rule that is neither a string nor an array leaves the list
      // empty, and then no value passes.
      std::vector<std::string> types;
      if (rule.is_string()) types.push_back(rule.get<std::string>());
      else if (rule.is_array())
        for (const auto& t : rule)
          if (t.is_string()) types.push_back(t.get<std::string>());
      bool ok = false;
      for (const auto& t : types) ok = ok || has_type(value, t);
      if (!ok) problems.push_back(where + ": expected type " + rule.dump() + ", got " + value.dump());
    } else if (keyword == "enum") {
      // Starts out false, so a rule that is not an array rejects every value.
      bool ok = false;
      if (rule.is_array())
        for (const auto& allowed : rule) ok = ok || allowed == value;
      if (!ok) problems.push_back(where + ": " + value.dump() + " is not one of " + rule.dump());
    } else if (keyword == "required") {
      // A value of another kind is passed over here, as under properties and items. Reporting the
      // wrong kind is the task of the type keyword.
      if (!value.is_object()) continue;
      for (const auto& key : rule)
        if (key.is_string() && !value.contains(key.get<std::string>()))
          problems.push_back(where + ": missing required key \"" + key.get<std::string>() + "\"");
    } else if (keyword == "properties") {
      if (!value.is_object()) continue;
      // Only members that are present are checked against their schemas; absence is a matter for
      // required alone.
      for (const auto& [key, sub] : rule.items())
        if (auto it = value.find(key); it != value.end()) validate_into(sub, *it, where + "/" + key, problems);
    } else if (keyword == "items") {
      if (!value.is_array()) continue;
      // One schema applies to all elements, and the index goes into the path to show which of them
      // failed.
      for (std::size_t idx = 0; idx < value.size(); ++idx)
        validate_into(rule, value[idx], where + "/" + std::to_string(idx), problems);
    } else if (keyword == "maxItems") {
      if (value.is_array() && rule.is_number_unsigned() && value.size() > rule.get<std::size_t>())
        problems.push_back(where + ": more than " + rule.dump() + " items");
    } else if (keyword == "maxLength") {
      // Measured with common::char_count, since the string's own size would count bytes.
      if (value.is_string() && rule.is_number_unsigned() &&
          common::char_count(value.get_ref<const std::string&>()) > rule.get<std::size_t>())
        problems.push_back(where + ": longer than " + rule.dump() + " characters");
    } else if (keyword == "minimum" || keyword == "maximum") {
      // Both bounds are inclusive: with a maximum of 100, 100 passes and 101 is reported.
      if (value.is_number() && rule.is_number() &&
          (keyword == "minimum" ? value.get<double>() < rule.get<double>() : value.get<double>() > rule.get<double>()))
        problems.push_back(where + ": " + value.dump() + " breaks " + keyword + " " + rule.dump());
    } else if (keyword == "additionalProperties") {
      if (rule != false || !value.is_object()) continue;
      // Without a properties keyword this is an empty object, so every member of the value counts
      // as undeclared.
      const common::Json declared = schema.value("properties", common::Json::object());
      for (const auto& [key, member] : value.items())
        if (!declared.contains(key)) problems.push_back(where + ": undeclared member \"" + key + "\"");
    } else {
      problems.push_back(where + ": unsupported schema keyword \"" + keyword + "\"");
    }
  }
}

// Every way the value breaks the schema; empty when it conforms.
inline std::vector<std::string> validate(const common::Json& schema, const common::Json& value) {
  std::vector<std::string> problems;
  validate_into(schema, value, "$", problems);
  return problems;
}

// Gives one indented line per problem, and an empty string when there are none.
inline std::string describe(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += "  " + p + "\n";
  return out;
}

// The keywords of a schema (recursively) that the checker does not know.
inline void unknown_keywords_into(const common::Json& schema, const std::string& where,
                                  std::vector<std::string>& found) {
  // Works on the schema alone, so it also reaches parts that no sample value happens to exercise.
  if (!schema.is_object()) return;
  for (const auto& [keyword, rule] : schema.items()) {
    // The keys in here are member names, not keywords. Only their schemas are walked, so a member
    // that happens to be called "format" is not reported.
    if (keyword == "properties") {
      for (const auto& [key, sub] : rule.items()) unknown_keywords_into(sub, where + "/" + key, found);
    } else if (keyword == "items") {
      // The path says /items instead of an index, because it names a place in the schema and not
      // in a value.
      unknown_keywords_into(rule, where + "/items", found);
    } else if (keyword != "type" && keyword != "description" && keyword != "enum" && keyword != "default" &&
               keyword != "required" && keyword != "maxItems" && keyword != "maxLength" && keyword != "minimum" &&
               keyword != "maximum" && !(keyword == "additionalProperties" && rule == false)) {
      found.push_back(where + ": " + keyword);
    }
  }
}
inline std::vector<std::string> unknown_keywords(const common::Json& schema) {
  std::vector<std::string> found;
  unknown_keywords_into(schema, "$", found);
  return found;
}

}  // namespace schema_check
