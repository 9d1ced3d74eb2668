#include "ingestion/semantic/llm.hpp"

#include "common/log.hpp"
#include "common/log_once.hpp"

namespace ingestion::semantic_extraction::llm {
namespace {

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character
// boundary (a continuation byte never starts a character).
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string build_extraction_prompt(std::string_view text, const EntityExtractionConfig& config) {
  std::string prompt =
      "You are a semantic entity extraction system. Extract entities and relationships from the following "
      "text.\n\n";
  prompt += "Entity Types to Extract:\n";
  for (const auto& type : config.entity_types) {
    prompt += "- " + type.id + ": ";
    if (type.examples) {
      prompt += "(examples: ";
      for (std::size_t i = 0; i < type.examples->size(); ++i) {
        if (i > 0) prompt += ", ";
        prompt += (*type.examples)[i];
      }
      prompt += ")";
    }
    prompt += "\n";
  }
  prompt += "\nRelationship Types to Extract:\n";
  for (const auto& relationship : config.relationships)
    prompt += "- " + relationship.name + ": " + relationship.subject_type + " -> " + relationship.object_type + "\n";
  prompt += "\nText to Analyze:\n```\n";
  prompt += cut_at_boundary(text, kPromptTextBytes);
  prompt += "\n```\n\n";
  prompt += "Output Format: Return ONLY valid JSON with this structure:\n{\n";
  prompt +=
      "  \"entities\": [{\"id\": \"person-jane-doe\", \"type\": \"Person\", \"name\": \"Jane Doe\", "
      "\"confidence\": 0.95}],\n";
  prompt +=
      "  \"relationships\": [{\"subject\": \"person-jane-doe\", \"predicate\": \"WORKS_FOR\", \"object\": "
      "\"organization-example-corp\", \"confidence\": 0.9}]\n";
  prompt += "}\n";
  return prompt;
}

common::Result<ExtractedEntities, std::string> extract_entities_with_llm(std::string_view /*text*/,
                                                                         const EntityExtractionConfig& config) {
  const ExtractionSettings& settings = config.extraction_settings;
  if (settings.llm_fallback && !*settings.llm_fallback) {
    common::log_info("LLM fallback disabled in config");
    return ExtractedEntities{};
  }
  const std::string provider = settings.llm_provider.value_or(std::string(kDefaultLlmProvider));
  if (!settings.llm_endpoint) return common::Err(std::string("LLM endpoint not configured"));
  if (!settings.llm_model) return common::Err(std::string("LLM model not configured"));
  // No client posts a prompt yet, so none is built: building it would be
  // work thrown away on every file below the confidence threshold.
  // The same for every file offered to this model: said once per model.
  if (common::first_time_for(fmt::format("model step {}\n{}\n{}", provider, *settings.llm_endpoint,
                                         *settings.llm_model))) {
    common::log_info("A language model is set up for entity extraction ({} at {}, model {}), but this version "
                     "does not call language models: entities come from the built-in patterns alone",
                     provider, *settings.llm_endpoint, *settings.llm_model);
  }
  return ExtractedEntities{};
}

}  // namespace ingestion::semantic_extraction::llm
