// The extraction schema: which entity types the semantic stage looks for
// (trigger phrases, example names), which relationships join them, and the
// settings of the model-assisted step. It is read from a JSON file, sought in
// four places in order, or taken from the built-in default when none exists.
//
// The schema is loaded anew for every document and owned by the caller for
// that document only: an edited file takes effect with the next document.
// Nothing here keeps state; several threads may load at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ingestion::semantic_extraction {

struct EntityTypeConfig {
  std::string id;
  std::vector<std::string> patterns;
  std::optional<std::vector<std::string>> examples;
  std::optional<std::vector<std::string>> extract_metadata;
};

struct RelationshipConfig {
  std::string name;
  std::string subject_type;
  std::string object_type;
  std::vector<std::string> patterns;
};

// Every setting is optional; the readers apply the defaults below.
struct ExtractionSettings {
  std::optional<bool> fast_only;
  std::optional<bool> llm_fallback;
  std::optional<std::string> llm_provider;
  std::optional<std::string> llm_endpoint;
  std::optional<std::string> llm_model;
  std::optional<std::string> llm_api_key;  // kept with the schema, never used
  std::optional<std::string> llm_cost_limit;
  std::optional<double> confidence_threshold;
  std::optional<bool> cache_extractions;
};

inline constexpr double kDefaultConfidenceThreshold = 0.65;
inline constexpr std::string_view kDefaultLlmProvider = "openai-compatible";

struct EntityExtractionConfig {
  std::vector<EntityTypeConfig> entity_types;
  std::vector<RelationshipConfig> relationships;
  ExtractionSettings extraction_settings;
};

// The error of a load: the file-system error or the JSON reader's message.
struct ConfigError {
  std::string message;
};

namespace config {

// One place where the schema file is sought, with the label the log shows.
struct ConfigLocation {
  std::string path;
  std::string label;
};

// The places in search order; those that cannot be formed are left out.
std::vector<ConfigLocation> config_search_locations();

// The built-in default schema text.
std::string_view default_config_json();

// Reads a schema text. Unknown keys are ignored; repeated and missing keys
// and values of the wrong type are errors whose text names the key or the
// expected type and ends " at line L column C".
common::Result<EntityExtractionConfig, ConfigError> parse_extraction_config(std::string_view json_text);

// The first location where anything exists is read (its failure is final);
// without any, the built-in default. Logs the source on standard output and
// runs validate_config on success.
common::Result<EntityExtractionConfig, ConfigError> load_extraction_config();

// Warns on standard error about relationships naming entity types the schema
// does not define (exact comparison). Never rejects.
void validate_config(const EntityExtractionConfig& config);

}  // namespace config
}  // namespace ingestion::semantic_extraction
