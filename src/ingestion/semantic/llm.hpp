// The model-assisted extraction step, offered a document when the pattern
// result looks weak. It checks the model settings and builds the request
// prompt, but sends nothing: no connection is opened, and a successful call
// always gives the empty result.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/semantic/extracted_entities.hpp"
#include "ingestion/semantic/extraction_config.hpp"

namespace ingestion::semantic_extraction::llm {

// Bytes of the document text that the prompt carries at most; a longer text
// is cut at the last character boundary at or before this length.
inline constexpr std::size_t kPromptTextBytes = 4000;

// The request prompt for the text under the schema.
std::string build_extraction_prompt(std::string_view text, const EntityExtractionConfig& config);

// The empty result, or "LLM endpoint not configured" / "LLM model not
// configured". With llm_fallback false it returns at once, before the checks.
common::Result<ExtractedEntities, std::string> extract_entities_with_llm(std::string_view text,
                                                                         const EntityExtractionConfig& config);

}  // namespace ingestion::semantic_extraction::llm
