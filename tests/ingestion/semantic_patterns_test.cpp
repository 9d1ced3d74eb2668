// Pattern extraction, the combination of results and the model-assisted step.
#include <gtest/gtest.h>

#include <algorithm>

#include "ingestion/semantic/extraction_config.hpp"
#include "ingestion/semantic/llm.hpp"
#include "ingestion/semantic/patterns.hpp"
#include "test_support.hpp"

namespace {

namespace se = ingestion::semantic_extraction;
using se::patterns::extract_entities_fast;
using se::patterns::generate_entity_id;

// Parses the built-in JSON text through the same reader as a user's file. EXPECT is used because
// the ASSERT macros return without a value and so do not compile in a function that returns one.
se::EntityExtractionConfig default_schema() {
  auto config = se::config::parse_extraction_config(se::config::default_config_json());
  EXPECT_TRUE(config.ok());
  return std::move(config).value();
}

// The summary line goes to a capture that is dropped. The result is built before quiet is
// destroyed, so the line is printed while the capture still holds.
se::ExtractedEntities quietly(std::string_view text, const se::EntityExtractionConfig& config) {
  test_support::CaptureStdout quiet;
  return extract_entities_fast(text, config);
}

TEST(EntityId, SlugKeepsLettersNumbersAndHyphens) {
  struct Case {
    const char* name;
    const char* type;
    const char* id;
  };
  // The id is the lower-case type, a hyphen, then the slug of the name. In the name each space
  // becomes its own hyphen, without trimming or joining, and punctuation vanishes, while accented
  // letters stay. The type keeps its space, as "business area-finance" shows. So " Two  Spaces "
  // gives "t-" followed by "-two--spaces-". Names that differ only in punctuation share one id.
  const Case cases[] = {
      {"Machine Learning", "Skill", "skill-machine-learning"},
      {"OpenAI", "Organization", "organization-openai"},
      {"Node.js", "Skill", "skill-nodejs"},
      {"R&D, and also R.D.", "Industry", "industry-rd-and-also-rd"},
      {"R&D", "Industry", "industry-rd"},
      {"Crème Brûlée", "Dish", "dish-crème-brûlée"},
      {"Finance", "Business Area", "business area-finance"},
      {" Two  Spaces ", "T", "t--two--spaces-"},
      {"Straße", "Ort", "ort-straße"},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_entity_id(c.name, c.type), c.id) << c.name;
}

TEST(PatternCount, EmptyPatternCountsCharacterBoundariesAndEnds) {
  EXPECT_EQ(se::patterns::count_occurrences("", ""), 1u);
  // Five characters have six boundaries, the end included. The é takes two bytes, so counting by
  // bytes would give 7.
  EXPECT_EQ(se::patterns::count_occurrences("héllo", ""), 6u);
  // The matches start at 0 and 2; counting overlaps would give 3.
  EXPECT_EQ(se::patterns::count_occurrences("aaaa", "aa"), 2u);  // non-overlapping
  EXPECT_EQ(se::patterns::count_occurrences("abc", "x"), 0u);
  // A bounded count stops there, the empty needle's too.
  EXPECT_EQ(se::patterns::count_occurrences("aaaaaa", "a", 4), 4u);
  // The limit is only an upper bound: two occurrences stay two.
  EXPECT_EQ(se::patterns::count_occurrences("aa", "a", 4), 2u);
  EXPECT_EQ(se::patterns::count_occurrences("héllo", "", 3), 3u);
}

// Two examples with one id: one entity, where the first stood, named by the
// last, with the confidence of the last pattern that occurs however many
// patterns come before it.
TEST(PatternExtraction, ExamplesOfOneIdKeepTheFirstPlaceAndTheLastName) {
  // The first and third examples lose their difference in the slug, since the dot is dropped, and
  // so compete for one id.
  auto config = se::config::parse_extraction_config(R"({"entity_types": [
      {"id": "Skill", "patterns": ["knows", "uses", "absent"], "examples": ["Node.js", "Rust", "Nodejs"]}],
    "relationships": [], "extraction_settings": {}})");
  ASSERT_TRUE(config.ok());
  // "knows" occurs three times, "uses" twice and "absent" not at all. The last pattern that occurs
  // is "uses", so the confidence is 2 × 0.1 = 0.2 and not the 0.3 of "knows".
  se::ExtractedEntities r = quietly("knows knows knows Nodejs, Rust and Node.js; uses uses", *config);
  ASSERT_EQ(r.entities.size(), 2u);
  EXPECT_EQ(r.entities[0].id, "skill-nodejs");
  EXPECT_EQ(r.entities[0].name, "Nodejs");
  EXPECT_EQ(r.entities[1].id, "skill-rust");
  EXPECT_DOUBLE_EQ(r.entities[0].confidence, 0.2);
  EXPECT_DOUBLE_EQ(r.entities[1].confidence, 0.2);
}

TEST(PatternExtraction, ConfidenceFollowsTheLastOccurringPattern) {
  // Each type covers one rule: Tool the order of its patterns, Empty the pattern that matches
  // everywhere, and NoExamples a type whose pattern occurs but which has no names to look for.
  auto config = se::config::parse_extraction_config(R"({"entity_types": [
      {"id": "Tool", "patterns": ["hammer time", "uses", "never there"], "examples": ["Hammer", "Saw"]},
      {"id": "Empty", "patterns": [""], "examples": ["Hammer", "o"]},
      {"id": "NoExamples", "patterns": ["uses"]}],
    "relationships": [], "extraction_settings": {}})");
  ASSERT_TRUE(config.ok());
  struct Case {
    std::string text;
    double hammer;  // 0: no Hammer entity of type Tool
  };
  // Each occurrence of the deciding pattern is worth 0.1, up to a ceiling of 0.95: one gives 0.1,
  // nine give 0.9, and the longer row stops at the ceiling. Patterns are matched without regard to
  // case, examples with it.
  const Case cases[] = {
      {"Hammer uses", 0.1},
      {"Hammer uses uses uses uses uses uses uses uses uses", 0.9},
      {"Hammer uses uses uses uses uses uses uses uses uses uses uses", 0.95},
      // "hammer time" occurs three times but "uses" comes later in the list.
      {"Hammer time, HAMMER TIME, hammer time; it uses", 0.1},
      {"hammer uses", 0.0},  // examples are case-sensitive
      {"Hammer only", 0.0},  // no pattern of the type
  };
  for (const auto& c : cases) {
    se::ExtractedEntities r = quietly(c.text, *config);
    // Stays 0 when the entity is absent, which is how the table writes that case.
    double found = 0.0;
    for (const auto& e : r.entities)
      if (e.id == "tool-hammer") found = e.confidence;
    EXPECT_DOUBLE_EQ(found, c.hammer) << c.text;
    // Five of the six texts contain "uses", the pattern of this type, so only the lack of examples
    // keeps it out.
    for (const auto& e : r.entities) EXPECT_NE(e.entity_type, "NoExamples");
  }
  // The empty pattern occurs at each of the 18 character boundaries of the
  // text, and the scan for it ends.
  se::ExtractedEntities r = quietly("Hammer uses tools", *config);
  // One entity comes from Tool and two from Empty, in schema order. "Saw" is not in the text,
  // while "o" is found inside "tools": an example need not be a whole word.
  ASSERT_EQ(r.entities.size(), 3u);
  EXPECT_EQ(r.entities[1].id, "empty-hammer");
  EXPECT_EQ(r.entities[2].id, "empty-o");
  // 18 occurrences would make 1.8, so the ceiling applies.
  EXPECT_DOUBLE_EQ(r.entities[2].confidence, 0.95);
  EXPECT_DOUBLE_EQ(r.average_confidence, (0.1 + 0.95 + 0.95) / 3);
}

TEST(PatternExtraction, DefaultSchemaCasesOnShortTexts) {
  const auto config = default_schema();
  struct Case {
    const char* text;
    std::vector<std::string> entities;
    std::vector<std::string> relationships;  // "subject predicate object"
  };
  // An entity needs both an example in the text and a pattern of its type; a pattern may sit
  // inside another word, and so may an example. One sentence can give two predicates for the same
  // pair. When both ends have the same type, each direction makes its own relationship.
  const Case cases[] = {
      {"", {}, {}},
      {"OpenAI released a model.", {}, {}},  // no Organization pattern
      {"Ever since OpenAI shipped", {"organization-openai"}, {}},  // "inc" inside "since"
      {"Since openai shipped", {}, {}},
      {"Applesauce since", {"organization-apple"}, {}},
      {"Jane Doe worked at Google since", {"person-jane-doe", "organization-google"},
       {"person-jane-doe WORKS_FOR organization-google", "person-jane-doe WORKED_AT organization-google"}},
      {"Google is a rival of Apple, since forever",
       {"organization-google", "organization-apple"},
       {"organization-google COMPETES_WITH organization-apple", "organization-apple COMPETES_WITH organization-google"}},
  };
  for (const auto& c : cases) {
    se::ExtractedEntities r = quietly(c.text, config);
    std::vector<std::string> entities, relationships;
    for (const auto& e : r.entities) entities.push_back(e.id);
    for (const auto& rel : r.relationships)
      relationships.push_back(rel.subject_id + " " + rel.predicate + " " + rel.object_id);
    // The order of discovery is not under test, so both sides are sorted. Duplicates are kept, and
    // a repeated entity or relationship would fail the comparison.
    std::sort(entities.begin(), entities.end());
    auto expected_entities = c.entities;
    std::sort(expected_entities.begin(), expected_entities.end());
    EXPECT_EQ(entities, expected_entities) << c.text;
    std::sort(relationships.begin(), relationships.end());
    auto expected_relationships = c.relationships;
    std::sort(expected_relationships.begin(), expected_relationships.end());
    EXPECT_EQ(relationships, expected_relationships) << c.text;
    // With nothing to average the mean has to be a plain 0; dividing zero by zero would give NaN,
    // which equals nothing.
    if (r.entities.empty()) {
      EXPECT_EQ(r.average_confidence, 0.0);
    }
  }
}

TEST(PatternExtraction, NoEntityIsPairedWithItself) {
  const auto config = default_schema();
  // Two entities of one type make four ordered pairs. Leaving out the two that join an entity to
  // itself leaves one in each direction, hence the two relationships.
  se::ExtractedEntities r = quietly("Google and Apple: a rival firm", config);
  ASSERT_EQ(r.entities.size(), 2u);
  ASSERT_EQ(r.relationships.size(), 2u);
  for (const auto& rel : r.relationships) EXPECT_NE(rel.subject_id, rel.object_id);
  // Relationship confidence is the mean of its two ends, capped at 0.9.
  EXPECT_DOUBLE_EQ(r.relationships[0].confidence, 0.1);
}

TEST(PatternExtraction, SummaryLineCountsWhatWasFound) {
  const auto config = default_schema();
  // Captured here and not through quietly(), because the printed line is what this test looks at.
  test_support::CaptureStdout out;
  auto r = extract_entities_fast("nothing to see", config);
  std::string line = out.finish();
  // The elapsed time between the two parts differs from run to run, so only the fixed start and
  // end are compared.
  EXPECT_TRUE(line.starts_with("[Vellumark] Fast extraction completed in ")) << line;
  EXPECT_TRUE(line.ends_with("ms: 0 entities, 0 relationships\n")) << line;
  EXPECT_EQ(r.average_confidence, 0.0);
}

// The name repeats the id, which makes it visible when a merge has swapped one entity for another.
se::SemanticEntity entity(const char* id, double confidence) { return {id, "T", id, {}, confidence}; }
// Subject and predicate are fixed, so two relationships are the same triple exactly when their
// objects agree.
se::SemanticRelationship relationship(const char* object, double confidence) {
  return {"a", "R", object, {}, confidence};
}

TEST(ExtractedEntities, AddKeepsTheFirstAndMergeReplacesOnlyOnHigherConfidence) {
  se::ExtractedEntities a;
  // The second add names the same triple with a higher confidence and is still ignored; adding
  // looks at identity alone.
  a.add_relationship(relationship("b", 0.2));
  a.add_relationship(relationship("b", 0.8));
  ASSERT_EQ(a.relationships.size(), 1u);
  EXPECT_EQ(a.relationships[0].confidence, 0.2);
  EXPECT_EQ(a.average_confidence, 0.0);  // add does not recompute

  a.entities = {entity("x", 0.5), entity("y", 0.5)};
  se::ExtractedEntities b;
  // Against the list above, x is a tie, y is higher and z is new, one entity for each way a merge
  // can go.
  b.entities = {entity("x", 0.5), entity("y", 0.7), entity("z", 0.3)};
  // The tie has equal confidence on both sides, so without another name nobody could tell which
  // one was kept.
  b.entities[0].name = "tie loses";
  b.relationships = {relationship("b", 0.6), relationship("c", 0.1)};
  // Recorded before the merge to show that the receiving side's time survives it.
  a.elapsed_ms = 7;
  a.merge_with(std::move(b));
  ASSERT_EQ(a.entities.size(), 3u);
  EXPECT_EQ(a.entities[0].name, "x");
  EXPECT_EQ(a.entities[1].confidence, 0.7);
  EXPECT_EQ(a.relationships[0].confidence, 0.6);
  // The mean runs over entities and relationships together, after the replacements: 2.2 / 5 =
  // 0.44.
  EXPECT_DOUBLE_EQ(a.average_confidence, (0.5 + 0.7 + 0.3 + 0.6 + 0.1) / 5);
  EXPECT_EQ(a.elapsed_ms, 7u);

  // When both sides are empty there is nothing to average, and the earlier value is left alone
  // instead of being reset to 0.
  se::ExtractedEntities empty;
  empty.average_confidence = 0.4;
  empty.merge_with({});
  EXPECT_EQ(empty.average_confidence, 0.4);
}

TEST(ModelAssistedStep, PromptLayout) {
  // One type has examples, one an empty list and one no list at all. The prompt keeps the last two
  // apart: an empty list still prints its brackets, an absent one prints nothing after the colon.
  auto config = se::config::parse_extraction_config(R"({"entity_types": [
      {"id": "Person", "patterns": [], "examples": ["Ann", "Bo"]},
      {"id": "Thing", "patterns": [], "examples": []},
      {"id": "Idea", "patterns": []}],
    "relationships": [{"name": "OWNS", "subject_type": "Person", "object_type": "Thing", "patterns": []}],
    "extraction_settings": {}})");
  ASSERT_TRUE(config.ok());
  const std::string prompt = se::llm::build_extraction_prompt("Ann owns a boat.", *config);
  // Ends just before the first sample value, so the sample names can change without breaking this
  // test; the checks below pin the keys and numbers around them.
  const std::string head =
      "You are a semantic entity extraction system. Extract entities and relationships from the following text.\n\n"
      "Entity Types to Extract:\n"
      "- Person: (examples: Ann, Bo)\n"
      "- Thing: (examples: )\n"
      "- Idea: \n"
      "\n"
      "Relationship Types to Extract:\n"
      "- OWNS: Person -> Thing\n"
      "\n"
      "Text to Analyze:\n"
      "```\n"
      "Ann owns a boat.\n"
      "```\n\n"
      "Output Format: Return ONLY valid JSON with this structure:\n"
      "{\n"
      "  \"entities\": [{\"id\": ";
  EXPECT_TRUE(prompt.starts_with(head)) << prompt;
  EXPECT_NE(prompt.find("\"type\": \"Person\", \"name\": "), std::string::npos);
  EXPECT_NE(prompt.find("\"confidence\": 0.95}],\n  \"relationships\": [{\"subject\": "), std::string::npos);
  EXPECT_NE(prompt.find("\"predicate\": \"WORKS_FOR\", \"object\": "), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(", \"confidence\": 0.9}]\n}\n")) << prompt;
}

TEST(ModelAssistedStep, TextIsCutAt4000BytesOnACharacterBoundary) {
  se::EntityExtractionConfig config;
  // Takes the text back out of the prompt, from behind the first fence, whose three backquotes and
  // line break are the 4 skipped, up to the closing one. It works only for texts without a fence
  // of their own.
  auto carried = [&](const std::string& text) {
    const std::string prompt = se::llm::build_extraction_prompt(text, config);
    const std::size_t start = prompt.find("```\n") + 4;
    return prompt.substr(start, prompt.find("\n```", start) - start);
  };
  EXPECT_EQ(carried(std::string(5000, 'a')), std::string(4000, 'a'));
  const std::string accented = std::string(3999, 'a') + "é" + "tail";  // é takes bytes 3999 and 4000
  // A cut at exactly 4000 would keep the first byte of é and leave broken UTF-8, so the whole
  // character is dropped and 3999 bytes remain.
  EXPECT_EQ(carried(accented), std::string(3999, 'a'));
}

TEST(ModelAssistedStep, SettingsDecideTheOutcomeAndNothingIsSent) {
  struct Case {
    const char* settings;
    const char* error;  // empty: the empty result
    const char* log_contains;
  };
  // The rows show the order of the checks. The disabled fallback succeeds although no endpoint is
  // given, so that switch is looked at first, then the endpoint, then the model. An absent switch
  // counts as on, or "{}" would not reach the endpoint error.
  const Case cases[] = {
      {"{}", "LLM endpoint not configured", ""},
      {R"({"llm_endpoint": "http://127.0.0.1:9/v1"})", "LLM model not configured", ""},
      {R"({"llm_fallback": false})", "", "[Vellumark] LLM fallback disabled in config\n"},
      {R"({"llm_endpoint": "http://127.0.0.1:9/v1", "llm_model": "m"})", "",
       "[Vellumark] A language model is set up for entity extraction (openai-compatible at http://127.0.0.1:9/v1, "
       "model m), but this version does not call language models: entities come from the built-in patterns alone\n"},
  };
  for (const auto& c : cases) {
    // The settings are spliced into a schema that is otherwise empty, so nothing but them can
    // decide the outcome.
    auto config = se::config::parse_extraction_config(
        std::string(R"({"entity_types": [], "relationships": [], "extraction_settings": )") + c.settings + "}");
    ASSERT_TRUE(config.ok()) << c.settings;
    test_support::CaptureStdout out;
    auto r = se::llm::extract_entities_with_llm("some text", *config);
    const std::string log = out.finish();
    // A prompt that is never sent is never built.
    EXPECT_EQ(log.find("prompt built"), std::string::npos) << log;
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.ok()) << c.settings;
      EXPECT_TRUE(r->entities.empty() && r->relationships.empty());
      EXPECT_EQ(r->average_confidence, 0.0);
      EXPECT_NE(log.find(c.log_contains), std::string::npos) << log;
    } else {
      ASSERT_FALSE(r.ok()) << c.settings;
      // The error of this step is the text itself, without the message member that the
      // configuration errors have.
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The built-in schema names both an endpoint and a model, so it takes the same way as the last
  // row.
  auto config = default_schema();
  test_support::CaptureStdout out;
  ASSERT_TRUE(se::llm::extract_entities_with_llm("text", config).ok());
  // Words for the user, none for the program's developers.
  const std::string said = out.finish();
  EXPECT_NE(said.find("[Vellumark] A language model is set up for entity extraction ("), std::string::npos) << said;
  // The search minds case and also finds parts of words, so "implement" rules out "implementation"
  // too.
  for (const char* developer_words : {"NOTE", "stub", "implement", "HTTP client"})
    EXPECT_EQ(said.find(developer_words), std::string::npos) << said;
}

}  // namespace
