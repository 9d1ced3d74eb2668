// The schema used when no configuration file exists. It is parsed by the same
// reader as a user's file, so it is written in the same form.
#include "ingestion/semantic/extraction_config.hpp"

namespace ingestion::semantic_extraction::config {

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying. The text has to pass parse_extraction_config like a user's file:
// load_extraction_config parses it once and keeps the outcome, so a missing required key or a
// repeated key here would fail each later load that finds no user file.
std::string_view default_config_json() {
  // Each subject_type and object_type below must match an entity id byte for byte, or
  // validate_config logs a warning: renaming "Skill", for instance, means changing HAS_SKILL too.
  // The llm_provider and confidence_threshold values repeat kDefaultLlmProvider and
  // kDefaultConfidenceThreshold from the header, so a change to one side belongs on the other as
  // well. The model endpoint is a loopback address, on the user's own machine.
  return R"json({
  "entity_types": [
    {
      "id": "Person",
      "patterns": ["founder", "CEO", "VP", "manager", "lead", "engineer", "director", "head of",
                   "worked at", "worked for", "my name is", "i am"],
      "examples": ["Jane Doe", "John Smith", "Maria Garcia"],
      "extract_metadata": ["name", "title", "company", "years"]
    },
    {
      "id": "Organization",
      "patterns": ["company", "startup", "firm", "corporation", "organization", "inc", "ltd", "corp",
                   "labs", "studio"],
      "examples": ["Apple", "Google", "Microsoft", "Tesla", "OpenAI"],
      "extract_metadata": ["name", "founded_year", "industry", "location"]
    },
    {
      "id": "Skill",
      "patterns": ["expertise in", "skilled in", "proficient in", "experienced with", "knowledge of",
                   "familiar with", "specializing in", "specialization"],
      "examples": ["Python", "Machine Learning", "Product Strategy", "Team Leadership"],
      "extract_metadata": ["skill_name", "years_experience", "proficiency_level"]
    },
    {
      "id": "Industry",
      "patterns": ["industry", "sector", "market", "business", "space"],
      "examples": ["Technology", "Healthcare", "Finance", "Gaming", "Automotive"],
      "extract_metadata": ["industry_name"]
    }
  ],
  "relationships": [
    {
      "name": "WORKS_FOR",
      "subject_type": "Person",
      "object_type": "Organization",
      "patterns": ["works at", "works for", "employed by", "joined", "worked at", "worked for",
                   "leads at", "manages at"]
    },
    {
      "name": "WORKED_AT",
      "subject_type": "Person",
      "object_type": "Organization",
      "patterns": ["previously worked at", "formerly at", "worked at", "spent.*years at", "tenure at"]
    },
    {
      "name": "HAS_SKILL",
      "subject_type": "Person",
      "object_type": "Skill",
      "patterns": ["expertise in", "skilled in", "proficient in", "experienced with", "specializing in"]
    },
    {
      "name": "IS_IN",
      "subject_type": "Organization",
      "object_type": "Industry",
      "patterns": ["operates in", "is in the", "works in", "industry is", "sector is", "market segment"]
    },
    {
      "name": "COMPETES_WITH",
      "subject_type": "Organization",
      "object_type": "Organization",
      "patterns": ["competes with", "competitor to", "competes against", "rival",
                   "in direct competition"]
    }
  ],
  "extraction_settings": {
    "fast_only": false,
    "llm_fallback": true,
    "llm_provider": "openai-compatible",
    "llm_endpoint": "http://127.0.0.1:1234/v1/chat/completions",
    "llm_model": "local-model",
    "llm_api_key": "",
    "llm_cost_limit": "$1.00",
    "confidence_threshold": 0.65,
    "cache_extractions": true
  }
}
)json";
}

}  // namespace ingestion::semantic_extraction::config
