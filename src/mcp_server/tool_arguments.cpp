#include "mcp_server/tool_arguments.hpp"

// valijson reports a schema it cannot read by throwing, where it would
// otherwise abort the program; the throw never leaves this file.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace mcp_server {

using common::Json;

struct ArgumentDoor::Tool {
  std::string name;
  Json schema;  // the declared inputSchema
  valijson::Schema compiled;
};

ArgumentDoor::ArgumentDoor() = default;
ArgumentDoor::~ArgumentDoor() = default;

namespace {

// Presence is each handler's to judge (see the header): the compiled copy
// of a schema carries no `required`.
Json without_required(const Json& schema) {
  if (schema.is_array()) {
    Json out = Json::array();
    for (const auto& item : schema) out.push_back(without_required(item));
    return out;
  }
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  for (const auto& item : schema.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    if (key == "required" && value.is_array()) continue;
    // A property may itself be named "required": only the keyword goes.
    if (key != "properties") {
      out[key] = without_required(value);
      continue;
    }
    Json props = Json::object();
    for (const auto& prop : value.items()) props[prop.key()] = without_required(prop.value());
    out[key] = std::move(props);
  }
  return out;
}

// The value valijson reads. It counts a string's length only up to its
// first NUL, so in this copy every NUL stands as a space: the same count of
// characters, none hidden.
nlohmann::json checked_copy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.items()) out[key] = checked_copy(member);
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : value) out.push_back(checked_copy(item));
      return out;
    }
    case Json::value_t::string: {
      std::string text = value.get<std::string>();
      for (char& c : text)
        if (c == '\0') c = ' ';
      return text;
    }
    default:
      return nlohmann::json(value);
  }
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The schema of a member or an item, or null when the schema says nothing.
const Json* property_schema(const Json& schema, std::string_view key) {
  const Json* properties = member(schema, "properties");
  return properties ? member(*properties, key) : nullptr;
}
const Json* item_schema(const Json& schema) {
  const Json* items = member(schema, "items");
  return items && items->is_object() ? items : nullptr;
}

// Texts that differ from one enum value only in ASCII case and blanks
// around them take its spelling, at every depth the schema describes.
void canonicalize_choices(Json& value, const Json& schema) {
  if (value.is_string()) {
    const Json* choices = member(schema, "enum");
    if (!choices || !choices->is_array()) return;
    const std::string_view given = common::trim(value.get_ref<const std::string&>());
    const Json* match = nullptr;
    for (const auto& choice : *choices) {
      if (!choice.is_string() || !common::ascii_iequals(given, choice.get_ref<const std::string&>())) continue;
      if (match) return;  // two values differ only in case: leave it to the check
      match = &choice;
    }
    if (match) value = *match;
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items())
      if (const Json* sub = property_schema(schema, key)) canonicalize_choices(item, *sub);
  } else if (value.is_array()) {
    if (const Json* sub = item_schema(schema))
      for (auto& item : value) canonicalize_choices(item, *sub);
  }
}

bool takes_type(const Json& schema, std::string_view wanted) {
  const Json* type = member(schema, "type");
  if (!type) return false;
  if (type->is_string()) return type->get_ref<const std::string&>() == wanted;
  if (type->is_array())
    for (const auto& t : *type)
      if (t.is_string() && t.get_ref<const std::string&>() == wanted) return true;
  return false;
}

// A number with no fraction part is an integer, as JSON Schema counts it
// (10.0 is 10); the handler reads it as one.
void canonicalize_numbers(Json& value, const Json& schema) {
  if (value.is_number_float()) {
    if (!takes_type(schema, "integer")) return;
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return;
    if (number >= 0 && number < 18446744073709551616.0)
      value = static_cast<std::uint64_t>(number);
    else if (number < 0 && number >= -9223372036854775808.0)
      value = static_cast<std::int64_t>(number);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items())
      if (const Json* sub = property_schema(schema, key)) canonicalize_numbers(item, *sub);
  } else if (value.is_array()) {
    if (const Json* sub = item_schema(schema))
      for (auto& item : value) canonicalize_numbers(item, *sub);
  }
}

// Each member a schema gives a default to and the agent left out (or sent
// as null, which counts as not given) gets it, in every object the call
// holds.
void apply_defaults(Json& value, const Json& schema) {
  if (value.is_object()) {
    if (const Json* properties = member(schema, "properties"); properties && properties->is_object())
      for (const auto& [key, sub] : properties->items()) {
        const Json* fallback = member(sub, "default");
        if (auto found = value.find(key); found != value.end() && !(found->is_null() && fallback)) {
          apply_defaults(*found, sub);
          continue;
        }
        if (fallback) value[key] = *fallback;
      }
  } else if (value.is_array()) {
    if (const Json* sub = item_schema(schema))
      for (auto& item : value) apply_defaults(item, *sub);
  }
}

// A value as the agent sent it, for the refusal; long ones cut.
std::string shown(const Json& value) {
  std::string text = common::dump_compact(value);
  if (common::char_count(text) <= 80) return text;
  return std::string(common::first_chars(text, 80)) + "\u2026";
}

std::vector<std::string> types_of(const Json& schema) {
  std::vector<std::string> out;
  if (const Json* type = member(schema, "type")) {
    if (type->is_string()) out.push_back(type->get<std::string>());
    if (type->is_array())
      for (const auto& t : *type)
        if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

std::string number_text(const Json& number) { return common::dump_compact(number); }

// "from 0 to 1", "of 0 or more", "of at most 5", or "".
std::string range_text(const Json& schema) {
  const Json* low = member(schema, "minimum");
  const Json* high = member(schema, "maximum");
  if (low && high) return fmt::format(" from {} to {}", number_text(*low), number_text(*high));
  if (low) return fmt::format(" of {} or more", number_text(*low));
  if (high) return fmt::format(" of at most {}", number_text(*high));
  return "";
}

// What a schema accepts, as the end of "'x' must be ...".
std::string accepted(const Json& schema) {
  if (const Json* choices = member(schema, "enum"); choices && choices->is_array()) {
    std::vector<std::string> names;
    for (const auto& choice : *choices)
      names.push_back(choice.is_string() ? choice.get<std::string>() : common::dump_compact(choice));
    return fmt::format("one of: {}", fmt::join(names, ", "));
  }
  std::vector<std::string> forms;
  for (const auto& type : types_of(schema)) {
    if (type == "boolean") {
      forms.push_back("true or false");
    } else if (type == "integer") {
      forms.push_back("a whole number" + range_text(schema));
    } else if (type == "number") {
      forms.push_back("a number" + range_text(schema));
    } else if (type == "string") {
      const Json* max = member(schema, "maxLength");
      forms.push_back(max ? fmt::format("a string of at most {} characters", number_text(*max)) : "a string");
    } else if (type == "object") {
      forms.push_back("an object");
    } else if (type == "array") {
      std::string form = "an array";
      if (const Json* items = item_schema(schema)) {
        const auto item_types = types_of(*items);
        if (item_types.size() == 1 && item_types[0] == "string") form += " of strings";
        if (item_types.size() == 1 && item_types[0] == "object") form += " of objects";
        if (item_types.size() == 1 && item_types[0] == "array") form += " of arrays";
      }
      if (const Json* max = member(schema, "maxItems")) form += fmt::format(" of at most {} items", number_text(*max));
      forms.push_back(std::move(form));
    } else if (type == "null") {
      forms.push_back("null");
    }
  }
  if (forms.empty()) return "a value of another form";
  return fmt::format("{}", fmt::join(forms, " or "));
}

std::string declared_names(const Json& schema) {
  std::vector<std::string> names;
  if (const Json* properties = member(schema, "properties"))
    for (const auto& [name, sub] : properties->items()) names.push_back(name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// The first member, at any depth below `where`, that an object's schema
// does not declare: most often a misspelt one, which would otherwise be
// dropped without a word and the call answered as if it were not asked.
std::optional<std::string> undeclared_member(const Json& value, const Json& schema, const std::string& where) {
  if (value.is_object()) {
    const Json* properties = member(schema, "properties");
    if (!properties || !properties->is_object()) return std::nullopt;
    const Json* extra = member(schema, "additionalProperties");
    const bool closed = extra && extra->is_boolean() && !extra->get<bool>();
    for (const auto& [key, item] : value.items()) {
      const std::string path = where + "." + key;
      if (const Json* sub = member(*properties, key)) {
        if (auto refusal = undeclared_member(item, *sub, path)) return refusal;
      } else if (closed) {
        return fmt::format("'{}' is not a member of '{}'; its members are: {}", path, where, declared_names(schema));
      }
    }
  } else if (value.is_array()) {
    const Json* sub = item_schema(schema);
    if (!sub) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto refusal = undeclared_member(value[i], *sub, fmt::format("{}[{}]", where, i))) return refusal;
  }
  return std::nullopt;
}

// The refusal of the value at `where` (a path such as filters[0].op) that
// breaks `schema`: the one rule it breaks, in words.
std::string refusal_of(const std::string& where, const Json& value, const Json& schema,
                       const std::string& description) {
  // A member the object's schema does not declare.
  constexpr std::string_view kUnknownMember = "'properties' or 'additionalProperties' constraints: '";
  if (auto at = description.find(kUnknownMember); at != std::string::npos && value.is_object()) {
    std::string name = description.substr(at + kUnknownMember.size());
    if (name.size() >= 2) name.resize(name.size() - 2);  // the closing "'."
    return fmt::format("'{}' has no member '{}'; its members are: {}", where, name, declared_names(schema));
  }
  if (value.is_string()) {
    if (const Json* max = member(schema, "maxLength"); max && max->is_number_unsigned()) {
      const std::size_t length = common::char_count(value.get_ref<const std::string&>());
      if (length > max->get<std::size_t>() && !member(schema, "enum"))
        return fmt::format("'{}' is {} characters long; at most {} characters are accepted", where, length,
                           number_text(*max));
    }
  }
  if (value.is_array()) {
    if (const Json* max = member(schema, "maxItems"); max && max->is_number_unsigned() &&
                                                       value.size() > max->get<std::size_t>())
      return fmt::format("'{}' holds {} items; at most {} are accepted", where, value.size(), number_text(*max));
  }
  return fmt::format("'{}' must be {} (got {})", where, accepted(schema), shown(value));
}

}  // namespace

common::Result<std::shared_ptr<const ArgumentDoor>, std::string> ArgumentDoor::build(const Json& tools) {
  auto door = std::make_shared<ArgumentDoor>();
  if (!tools.is_array()) return common::Err(std::string("the tool catalogue is not an array"));
  for (const auto& entry : tools) {
    const Json* name = member(entry, "name");
    const Json* schema = member(entry, "inputSchema");
    if (!name || !name->is_string() || !schema) continue;
    auto tool = std::make_unique<Tool>();
    tool->name = name->get<std::string>();
    tool->schema = *schema;
    try {
      const nlohmann::json document = checked_copy(without_required(*schema));
      valijson::adapters::NlohmannJsonAdapter adapter(document);
      valijson::SchemaParser parser;
      parser.populateSchema(adapter, tool->compiled);
    } catch (const std::exception& e) {
      return common::Err(fmt::format("the input schema of {} cannot be read: {}", tool->name, e.what()));
    }
    door->tools_[tool->name] = std::move(tool);
  }
  return std::shared_ptr<const ArgumentDoor>(std::move(door));
}

common::Result<Json, std::string> ArgumentDoor::admit(std::string_view name, Json arguments) const {
  auto found = tools_.find(name);
  if (found == tools_.end()) return arguments;
  const Tool& tool = *found->second;
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object())
    return common::Err(fmt::format("The arguments of {} must be one JSON object of named arguments (got {})",
                                   tool.name, shown(arguments)));

  // An undeclared name is most often a guess at a declared one: the
  // refusal lists them all.
  for (const auto& [key, value] : arguments.items()) {
    if (property_schema(tool.schema, key)) continue;
    const std::string names = declared_names(tool.schema);
    if (names.empty()) return common::Err(fmt::format("'{}' is not an argument of {}; it takes none", key, tool.name));
    return common::Err(
        fmt::format("'{}' is not an argument of {}; its arguments are: {}", key, tool.name, names));
  }

  for (const auto& [key, value] : arguments.items())
    if (auto refusal = undeclared_member(value, *property_schema(tool.schema, key), key))
      return common::Err(std::move(*refusal));

  // The handler gets the values as checked: choices in their own spelling,
  // integral numbers as integers, defaults filled in. A top-level null stays
  // (it means "clear" to the tools that take one) but is not checked.
  canonicalize_choices(arguments, tool.schema);
  canonicalize_numbers(arguments, tool.schema);
  Json checked = Json::object();
  for (const auto& [key, value] : arguments.items())
    if (!value.is_null()) checked[key] = value;
  const nlohmann::json target = checked_copy(checked);
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(target);
  if (validator.validate(tool.compiled, adapter, &results)) {
    apply_defaults(arguments, tool.schema);
    return arguments;
  }

  // Each failing value's first error is its deepest. The value told about
  // is the first failing one in the order the tool declares its arguments
  // (valijson meets them in another); its path through the value and the
  // schema words the refusal.
  valijson::ValidationResults::Error error, candidate;
  std::size_t best = SIZE_MAX;
  const Json* properties = member(tool.schema, "properties");
  while (results.popError(candidate)) {
    if (candidate.context.size() < 2) {
      if (best == SIZE_MAX && error.context.empty()) error = candidate;
      continue;
    }
    const std::string& top = candidate.context[1];
    const std::string key = top.size() >= 2 ? top.substr(1, top.size() - 2) : top;
    std::size_t rank = 0;
    if (properties)
      for (const auto& [name, sub] : properties->items()) {
        if (name == key) break;
        ++rank;
      }
    if (rank < best) {
      best = rank;
      error = candidate;
    }
  }
  if (error.context.empty()) return common::Err(fmt::format("The arguments of {} are not accepted", tool.name));
  const Json* value = &checked;
  const Json* schema = &tool.schema;
  std::string where;
  for (std::size_t step = 1; step < error.context.size(); ++step) {
    std::string part = error.context[step];
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
    const Json* next_schema = nullptr;
    const Json* next_value = nullptr;
    if (value->is_array()) {
      std::size_t index = 0;
      for (char c : part) index = index * 10 + static_cast<std::size_t>(c - '0');
      if (index < value->size()) next_value = &(*value)[index];
      next_schema = item_schema(*schema);
      where += "[" + part + "]";
    } else {
      next_value = member(*value, part);
      next_schema = property_schema(*schema, part);
      where += (where.empty() ? "" : ".") + part;
    }
    if (!next_value || !next_schema) break;
    value = next_value;
    schema = next_schema;
  }
  if (where.empty()) return common::Err(refusal_of(tool.name, *value, *schema, error.description));
  return common::Err(refusal_of(where, *value, *schema, error.description));
}

}  // namespace mcp_server
