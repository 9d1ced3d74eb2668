/*
 * Reads single fields from a JSON record of uncertain shape: member() gives null for a non-object
 * record or a missing key, and the readers built on it turn that null or a wrong type into the
 * caller's fallback.
 */
#include "ingestion/writers/mirror_fields.hpp"

namespace ingestion {
using common::Json;

namespace {

const Json* member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

std::string mirror_string_or(const Json& record, const char* key, std::string_view fallback) {
  const Json* value = member(record, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::string mirror_text_or(const Json& record, const char* key, std::string_view fallback) {
  std::string text = mirror_string_or(record, key, "");
  return text.empty() ? std::string(fallback) : text;
}

std::string mirror_bullet_list(const Json& record, const char* key, std::string_view fallback) {
  const Json* value = member(record, key);
  if (!value || !value->is_array()) return std::string(fallback);
  std::string out;
  // Elements that are not strings are skipped, so [1, "a"] gives "- a" and an empty array gives an
  // empty text, not the fallback.
  for (const auto& item : *value) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += "\n";
    out += "- " + item.get<std::string>();
  }
  return out;
}

}  // namespace ingestion
