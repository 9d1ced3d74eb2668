// Reading the extraction schema. Each record may be written as a JSON object
// (unknown keys ignored, a known key at most once, required keys present) or
// as an array of all its values in field order (null for an absent optional
// one). Every error names the place it was found.
#include "ingestion/semantic/extraction_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_once.hpp"
#include "common/text.hpp"
#include "ingestion/concepts/utf8_file.hpp"
#include "ingestion/semantic/strict_json.hpp"

namespace ingestion::semantic_extraction::config {
namespace {

namespace fs = std::filesystem;
using Node = StrictJsonNode;
using Kind = StrictJsonNode::Kind;

template <class T>
using Decoded = common::Result<T, std::string>;

// The position is that of the offending value itself, whereas `missing` can only point at the
// enclosing record.
std::string type_error(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", node.describe(), expected, at_position(node.position));
}

// The values of a record's fields in declaration order (null pointers for
// the absent ones), from either of its two written forms.
Decoded<std::vector<const Node*>> record_fields(const Node& node, std::string_view record,
                                                const std::vector<std::string_view>& fields) {
  // The pointers borrow from `node`, so the parsed tree must outlive them; the readers below copy
  // what they need into the config.
  std::vector<const Node*> values(fields.size(), nullptr);
  if (node.kind == Kind::Array) {
    // The array form has no way to leave a field out: a relationship needs exactly four elements,
    // and an entity type without examples still needs a null in third place.
    if (node.items.size() != fields.size())
      return common::Err(fmt::format("invalid length {}, expected {} with {} elements{}", node.items.size(),
                                     record, fields.size(), at_position(node.position)));
    for (std::size_t i = 0; i < fields.size(); ++i) values[i] = &node.items[i];
    return values;
  }
  if (node.kind != Kind::Object) return common::Err(type_error(node, record));
  for (const auto& member : node.members) {
    // A key that matches no field falls through this loop and is ignored.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.key != fields[i]) continue;
      // The test is on the pointer, not on the value, so a key first given as null and then given
      // again still counts as repeated.
      if (values[i]) return common::Err(fmt::format("duplicate field `{}`{}", member.key, at_position(member.key_position)));
      values[i] = &member.value;
    }
  }
  return values;
}

// For optional fields an explicit null means the same as leaving the key out. Required fields
// don't go through here: their null reaches the type check and is reported as a wrong type, not as
// a missing field.
bool absent(const Node* value) { return value == nullptr || value->kind == Kind::Null; }

std::string missing(std::string_view field, const Node& record) {
  return fmt::format("missing field `{}`{}", field, at_position(record.position));
}

Decoded<std::string> read_string(const Node& value) {
  if (value.kind != Kind::String) return common::Err(type_error(value, "a string"));
  return value.text;
}

// An empty array is accepted and gives an empty list; a single element that is not a string makes
// the whole list an error.
Decoded<std::vector<std::string>> read_string_list(const Node& value) {
  if (value.kind != Kind::Array) return common::Err(type_error(value, "a sequence"));
  std::vector<std::string> out;
  for (const Node& item : value.items) {
    TRY_ASSIGN(std::string text, read_string(item));
    out.push_back(std::move(text));
  }
  return out;
}

Decoded<std::string> required_string(const Node* value, std::string_view field, const Node& record) {
  if (!value) return common::Err(missing(field, record));
  return read_string(*value);
}

Decoded<std::vector<std::string>> required_list(const Node* value, std::string_view field, const Node& record) {
  if (!value) return common::Err(missing(field, record));
  return read_string_list(*value);
}

// The outer result carries a type error, the inner optional tells whether the setting was written
// at all. Keeping the two apart lets later readers apply their own defaults to an unset value.
Decoded<std::optional<std::string>> optional_string(const Node* value) {
  if (absent(value)) return std::optional<std::string>();
  TRY_ASSIGN(std::string text, read_string(*value));
  return std::optional<std::string>(std::move(text));
}

Decoded<std::optional<std::vector<std::string>>> optional_list(const Node* value) {
  if (absent(value)) return std::optional<std::vector<std::string>>();
  TRY_ASSIGN(std::vector<std::string> list, read_string_list(*value));
  return std::optional<std::vector<std::string>>(std::move(list));
}

Decoded<std::optional<bool>> optional_bool(const Node* value) {
  if (absent(value)) return std::optional<bool>();
  if (value->kind != Kind::Boolean) return common::Err(type_error(*value, "a boolean"));
  return std::optional<bool>(value->boolean);
}

Decoded<std::optional<double>> optional_number(const Node* value) {
  if (absent(value)) return std::optional<double>();
  if (!value->is_number()) return common::Err(type_error(*value, "f64"));
  return std::optional<double>(value->as_double());
}

Decoded<EntityTypeConfig> read_entity_type(const Node& node) {
  // The indexes used below follow the order of this name list, which is also the element order of
  // the array form. Moving or inserting a name means renumbering the reads, and it changes which
  // arrays are accepted.
  TRY_ASSIGN(auto fields,
             record_fields(node, "struct EntityTypeConfig", {"id", "patterns", "examples", "extract_metadata"}));
  EntityTypeConfig out;
  TRY_ASSIGN(out.id, required_string(fields[0], "id", node));
  TRY_ASSIGN(out.patterns, required_list(fields[1], "patterns", node));
  TRY_ASSIGN(out.examples, optional_list(fields[2]));
  TRY_ASSIGN(out.extract_metadata, optional_list(fields[3]));
  return out;
}

Decoded<RelationshipConfig> read_relationship(const Node& node) {
  TRY_ASSIGN(auto fields, record_fields(node, "struct RelationshipConfig",
                                        {"name", "subject_type", "object_type", "patterns"}));
  RelationshipConfig out;
  TRY_ASSIGN(out.name, required_string(fields[0], "name", node));
  TRY_ASSIGN(out.subject_type, required_string(fields[1], "subject_type", node));
  TRY_ASSIGN(out.object_type, required_string(fields[2], "object_type", node));
  TRY_ASSIGN(out.patterns, required_list(fields[3], "patterns", node));
  return out;
}

Decoded<ExtractionSettings> read_settings(const Node& node) {
  // Nine names, read back as fields[0] to fields[8]. Several neighbours share a type, so a shifted
  // index could put the model name into the endpoint without any error.
  TRY_ASSIGN(auto fields,
             record_fields(node, "struct ExtractionSettings",
                           {"fast_only", "llm_fallback", "llm_provider", "llm_endpoint", "llm_model", "llm_api_key",
                            "llm_cost_limit", "confidence_threshold", "cache_extractions"}));
  ExtractionSettings out;
  TRY_ASSIGN(out.fast_only, optional_bool(fields[0]));
  TRY_ASSIGN(out.llm_fallback, optional_bool(fields[1]));
  TRY_ASSIGN(out.llm_provider, optional_string(fields[2]));
  TRY_ASSIGN(out.llm_endpoint, optional_string(fields[3]));
  TRY_ASSIGN(out.llm_model, optional_string(fields[4]));
  TRY_ASSIGN(out.llm_api_key, optional_string(fields[5]));
  TRY_ASSIGN(out.llm_cost_limit, optional_string(fields[6]));
  TRY_ASSIGN(out.confidence_threshold, optional_number(fields[7]));
  TRY_ASSIGN(out.cache_extractions, optional_bool(fields[8]));
  return out;
}

// T is deduced from the signature of `read_one`, so passing &read_entity_type yields a vector of
// EntityTypeConfig. The list itself is required but may be empty.
template <class T>
Decoded<std::vector<T>> read_records(const Node* value, std::string_view field, const Node& record,
                                     Decoded<T> (*read_one)(const Node&)) {
  if (!value) return common::Err(missing(field, record));
  if (value->kind != Kind::Array) return common::Err(type_error(*value, "a sequence"));
  std::vector<T> out;
  for (const Node& item : value->items) {
    TRY_ASSIGN(T one, read_one(item));
    out.push_back(std::move(one));
  }
  return out;
}

Decoded<EntityExtractionConfig> read_config(const Node& node) {
  TRY_ASSIGN(auto fields, record_fields(node, "struct EntityExtractionConfig",
                                        {"entity_types", "relationships", "extraction_settings"}));
  EntityExtractionConfig out;
  TRY_ASSIGN(out.entity_types, read_records(fields[0], "entity_types", node, &read_entity_type));
  TRY_ASSIGN(out.relationships, read_records(fields[1], "relationships", node, &read_relationship));
  // The settings object must be present although each of its members is optional: {} is accepted,
  // a missing key is reported here, and null is rejected by read_settings as a wrong type.
  if (!fields[2]) return common::Err(missing("extraction_settings", node));
  TRY_ASSIGN(out.extraction_settings, read_settings(*fields[2]));
  return out;
}

// Unset gives nullopt and set-but-empty gives an empty string; callers treat the two differently.
// The value is copied because a later change to the environment may invalidate the pointer from
// getenv.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}


// The user's home folder as the platform reports it: HOME when it is set and
// not empty, else the password database.
std::optional<std::string> home_folder() {
  if (auto home = env_text("HOME"); home && !home->empty()) return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null `found` when the user has no entry, hence both tests. The
  // entry's strings lie in `buffer`, so the folder is copied out before the buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> user_config_folder() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the home
  // folder's .config is used instead. The empty test has to precede front(), which is undefined on
  // an empty string.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return xdg;
  if (auto home = home_folder()) return *home + "/.config";
  return std::nullopt;
}

// "~/.vellumark/config.json" with "~" as HOME, else USERPROFILE; unchanged
// (relative to the working directory) when neither can be used.
std::string dot_folder_config_path() {
  std::string path = "~/.vellumark/config.json";
  std::optional<std::string> home = env_text("HOME");
  if (!home || !common::is_valid_utf8(*home)) home = env_text("USERPROFILE");
  if (!home || !common::is_valid_utf8(*home)) return path;
  std::string out;
  // Only the fixed path is scanned, so a "~" inside the home value itself is not expanded again.
  // With HOME set to /home/u the result is /home/u/.vellumark/config.json.
  for (char c : path) {
    if (c == '~')
      out += *home;
    else
      out += c;
  }
  return out;
}

std::optional<std::string> executable_folder() {
  std::error_code ec;
  // On Linux this link names the running binary. With the error_code overload an unreadable link
  // leaves this location out of the search instead of throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().string();
}

// Something exists at the path, links followed.
bool something_exists(const std::string& path) {
  // Directories count as existing too. A dangling link, or a path whose status can't be read,
  // counts as absent, so the search moves on to the next location.
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

common::Result<EntityExtractionConfig, ConfigError> parse_and_check(std::string_view text) {
  auto parsed = parse_extraction_config(text);
  // Validation only logs, so a schema with unknown entity types is still returned as a success.
  if (parsed) validate_config(*parsed);
  return parsed;
}

}  // namespace

// The order is the priority, since load_extraction_config stops at the first path that exists. The
// list holds two to four entries: the dot-folder and working-directory ones are always there.
std::vector<ConfigLocation> config_search_locations() {
  std::vector<ConfigLocation> out;
  if (auto folder = user_config_folder())
    out.push_back({(fs::path(*folder) / "vellumark" / "vellumark_config.json").string(), "OS config dir"});
  out.push_back({dot_folder_config_path(), "~/.vellumark/"});
  if (auto folder = executable_folder())
    out.push_back({(fs::path(*folder) / "vellumark_config.json").string(), "executable dir"});
  // This path is relative, so the file it means depends on the process's working directory at the
  // time of the load.
  out.push_back({"vellumark_config.json", "CWD (legacy)"});
  return out;
}

// Works in two stages, text to tree and tree to config, and wraps the plain string error of either
// in a ConfigError. The tree can be dropped on return because the config owns its strings.
common::Result<EntityExtractionConfig, ConfigError> parse_extraction_config(std::string_view json_text) {
  auto tree = read_strict_json(json_text);
  if (!tree) return common::Err(ConfigError{std::move(tree).error()});
  auto config = read_config(*tree);
  if (!config) return common::Err(ConfigError{std::move(config).error()});
  return std::move(config).value();
}

common::Result<EntityExtractionConfig, ConfigError> load_extraction_config() {
  for (const ConfigLocation& location : config_search_locations()) {
    if (!something_exists(location.path)) continue;
    common::log_info("Loading extraction config from: {} ({})", location.path, location.label);
    auto text = read_utf8_file(location.path);
    // A file that exists but can't be read or parsed ends the search. Going on to a later location
    // or the default would silently replace the schema the user wrote.
    if (!text) return common::Err(ConfigError{std::move(text).error()});
    return parse_and_check(*text);
  }
  common::log_info_once("No user config found, using default schema");
  // The built-in schema never changes: parsed once, not once per file.
  static const common::Result<EntityExtractionConfig, ConfigError> built_in = parse_and_check(default_config_json());
  // Returned as a copy, so a caller may change its own config without touching the shared one. C++
  // initialises a function-local static once even when several threads arrive together.
  return built_in;
}

void validate_config(const EntityExtractionConfig& config) {
  // The comparison is case-sensitive: a relationship naming "person" is warned about when the
  // schema defines only "Person".
  auto known = [&](const std::string& type) {
    for (const auto& entity_type : config.entity_types)
      if (entity_type.id == type) return true;
    return false;
  };
  // Subject and object are checked separately, so a relationship with both types unknown gives two
  // warnings.
  for (const auto& relationship : config.relationships) {
    if (!known(relationship.subject_type))
      common::log_error("Warning: Relationship {} references unknown subject type: {}", relationship.name,
                        relationship.subject_type);
    if (!known(relationship.object_type))
      common::log_error("Warning: Relationship {} references unknown object type: {}", relationship.name,
                        relationship.object_type);
  }
}

}  // namespace ingestion::semantic_extraction::config
