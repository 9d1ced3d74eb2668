// The value normalisers of the facts store, on tables of inputs.
#include "db/facts/normalize.hpp"

#include <gtest/gtest.h>

#include "db/provenance.hpp"
#include "facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
namespace facts = db::facts;

// The flat form of a result, so that one table can hold both successes and refusals.
struct Outcome {
  std::string value;  // the result, or the refusal text
  bool ok;
};

// Turns any normaliser's result into an Outcome. A refusal gives its text, a string is taken as it
// is, and other values become their JSON text.
template <class R>
Outcome outcome(const R& r) {
  if (!r) return {r.error().text(), false};
  // A string must skip the JSON step, which would put quotes around it. The choice has to be made
  // at compile time, as a list would not convert to the string member.
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>)
    return {*r, true};
  else
    return {Json(*r).dump(), true};
}

TEST(FactNormalizers, Slugs) {
  const std::string forty(40, 'a');
  struct Case {
    Json value;
    Outcome expected;
  };
  // Outer space is trimmed first, then each inner whitespace character becomes one underscore, so
  // two spaces give two. Forty characters pass and 41 don't. The refusal quotes the trimmed value
  // before it is lowercased; numbers, null and blanks count as missing.
  const std::vector<Case> cases = {
      {"  Work History  ", {"work_history", true}},
      {"Work  History", {"work__history", true}},
      {"Work\tHistory", {"work_history", true}},
      {"Career Goals", {"career_goals", true}},
      {" M\u00fcnchen ", {"'domain' must be letters, digits, '_' or '-' (max 40 chars), got 'M\u00fcnchen'", false}},
      {forty, {forty, true}},
      {forty + "a", {"'domain' must be letters, digits, '_' or '-' (max 40 chars), got '" + forty + "a'", false}},
      {5, {"'domain' is required", false}},
      {"   ", {"'domain' is required", false}},
      {nullptr, {"'domain' is required", false}},
  };
  for (const Case& c : cases) {
    auto got = outcome(facts::normalize_slug("domain", &c.value));
    EXPECT_EQ(got.value, c.expected.value) << c.value;
    EXPECT_EQ(got.ok, c.expected.ok) << c.value;
  }
  // A null pointer stands for a key that isn't there, and gives the same refusal as a JSON null.
  EXPECT_EQ(facts::normalize_slug("kind", nullptr).error().text(), "'kind' is required");
}

TEST(FactNormalizers, StatementsFieldsAndTags) {
  // Each of these letters takes two bytes in UTF-8, so the text has 1000 characters but 2000
  // bytes. It passes, and one more "x" fails: the limit counts characters.
  const std::string thousand_umlauts = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\u00e4";
    return s;
  }();
  const Json at_limit = thousand_umlauts;
  const Json over_limit = thousand_umlauts + "x";
  EXPECT_EQ(facts::normalize_statement(&at_limit).value(), thousand_umlauts);
  EXPECT_EQ(facts::normalize_statement(&over_limit).error().text(), "'statement' must be at most 1000 characters");
  const Json spaced = "  Ran  the Budget \n";
  // Just the ends are trimmed. The double space inside stays in the stored text, although the
  // comparison key ignores it.
  EXPECT_EQ(facts::normalize_statement(&spaced).value(), "Ran  the Budget");
  const Json blank = " ";
  EXPECT_EQ(facts::normalize_statement(&blank).error().text(), "'statement' is required");

  const Json null_fields = nullptr, list_fields = Json::array({1}), object_fields = {{"b", 1}, {"a", {{"x", 2}}}};
  EXPECT_EQ(facts::normalize_fields(nullptr).value(), Json::object());
  EXPECT_EQ(facts::normalize_fields(&null_fields).value(), Json::object());
  // The keys are out of alphabetical order on purpose; they must come back in the order given,
  // nested object included.
  EXPECT_EQ(facts::normalize_fields(&object_fields).value().dump(), object_fields.dump());
  EXPECT_EQ(facts::normalize_fields(&list_fields).error().text(),
            "'fields' must be an object of structured values (dates, numbers, titles)");

  const Json tags = Json::array({"Chess", " ", "chess", "Golf "});
  // Trimmed and lowercased first, then blanks and repeats are dropped: four entries leave two.
  EXPECT_EQ(facts::normalize_tags(&tags).value(), (std::vector<std::string>{"chess", "golf"}));
  EXPECT_TRUE(facts::normalize_tags(nullptr).value().empty());
  const Json null_tags = nullptr, mixed = Json::array({"a", 3});
  // Unlike fields, tags may be absent but not null.
  EXPECT_EQ(facts::normalize_tags(&null_tags).error().text(), "'tags' must be an array of strings");
  EXPECT_EQ(facts::normalize_tags(&mixed).error().text(), "'tags' must be an array of strings");
}

TEST(FactNormalizers, TimestampsAndComparisonKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A stamp without an offset is read as UTC, and one with an offset is converted: 09:08:09+02:00
  // becomes 07:08:09Z. Fractions are cut to milliseconds, not rounded, so .9999 gives .999 and
  // never the next second. A bare date or other text stays as written.
  const Case cases[] = {
      {"2024-05-06 07:08:09", "2024-05-06T07:08:09.000Z"},
      {"2024-05-06T09:08:09+02:00", "2024-05-06T07:08:09.000Z"},
      {"2024-05-06T07:08:09.123456789Z", "2024-05-06T07:08:09.123Z"},
      {"2024-05-06T07:08:09.9999", "2024-05-06T07:08:09.999Z"},
      {" 2024-05-06 07:08:09.5 ", "2024-05-06T07:08:09.500Z"},
      {"2024-05-06", "2024-05-06"},
      {"yesterday", "yesterday"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(facts::normalize_timestamp(c.in), c.out) << c.in;

  // Each key tests one condition: the name must end in "_at" and the value must be a string.
  // "title" holds a stamp under another name, "count_at" holds a number, and the nested object is
  // not entered.
  const Json record = {{"updated_at", "2024-05-06 07:08:09"},
                       {"title", "2024-05-06 07:08:09"},
                       {"_at", "2024-05-06 07:08:09"},
                       {"count_at", 5},
                       {"nested", {{"created_at", "2024-05-06 07:08:09"}}}};
  EXPECT_EQ(facts::with_normalized_timestamps(record).dump(),
            R"({"updated_at":"2024-05-06T07:08:09.000Z","title":"2024-05-06 07:08:09",)"
            R"("_at":"2024-05-06T07:08:09.000Z","count_at":5,"nested":{"created_at":"2024-05-06 07:08:09"}})");
  // Given an array, the function works on the records in it.
  EXPECT_EQ(facts::with_normalized_timestamps(Json::array({record}))[0]["updated_at"], "2024-05-06T07:08:09.000Z");

  const std::string now = facts::now_timestamp();
  // The length of the form 2024-05-06T07:08:09.000Z, three millisecond digits included.
  EXPECT_EQ(now.size(), 24u);
  EXPECT_EQ(now.back(), 'Z');
  // The comparison key folds case, runs of spaces and tabs, and trailing space.
  EXPECT_EQ(facts::normalized_for_compare("Ran  the\tBudget "), facts::normalized_for_compare("ran the budget"));
}

TEST(FactNormalizers, StampsOutsideTheClockRangeStayAsWrittenInsteadOfOverflowing) {
  // A signed 64-bit count of nanoseconds around 1970 reaches from about 1677 to 2262. Years 1 and
  // 9999 lie outside that span and are returned as text, merely trimmed, while 1678 still fits and
  // is converted.
  EXPECT_EQ(facts::normalize_timestamp("0001-01-01T00:00:00Z"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(facts::normalize_timestamp(" 9999-12-31 23:59:59 "), "9999-12-31 23:59:59");
  EXPECT_EQ(facts::normalize_timestamp("1678-01-01 00:00:00"), "1678-01-01T00:00:00.000Z");
}

// Sources are checked against the provenance stored in the database, so this normaliser needs the
// fixture.
class SourceNormalizer : public FactsDb {};

TEST_F(SourceNormalizer, SourcesAgainstDerivedDocuments) {
  // Both documents are registered by full path, while the sources below name them by the end of
  // that path.
  ASSERT_TRUE(db::set_document_provenance(db(), "/home/u/out/cv.md", "derived", "test").ok());
  ASSERT_TRUE(db::set_document_provenance(db(), "/home/u/Notes/CV2.md", "derived", "test").ok());
  auto conn = db::facts::open(db());
  ASSERT_TRUE(conn.ok());
  struct Case {
    Json value;
    Outcome expected;
  };
  // A source matches a derived document by whole path parts, ignoring case and leading "./":
  // "cv.md" hits /home/u/out/cv.md, "mycv.md" does not. Backslashes become slashes, blank notes
  // and unknown keys go, and a file named twice stays twice. An empty array passes here;
  // propose_fact is what demands a source.
  const std::vector<Case> cases = {
      {Json::array({{{"file", " docs\\Old\\Letter.pdf "}, {"note", "  "}, {"extra", 1}}}),
       {R"([{"file":"docs/Old/Letter.pdf"}])", true}},
      {Json::array({{{"file", "a.md"}, {"note", " page 2 "}}, {{"file", "a.md"}}}),
       {R"([{"file":"a.md","note":"page 2"},{"file":"a.md"}])", true}},
      {Json::array({{{"file", "mycv.md"}}}), {R"([{"file":"mycv.md"}])", true}},
      {Json::array(), {"[]", true}},
      {Json::array({{{"file", "cv.md"}}}),
       {"source 'cv.md' is a derived (generated) document and cannot back a fact \u2014 cite the primary source "
        "instead",
        false}},
      {Json::array({{{"file", "././notes/cv2.MD"}}}),
       {"source '././notes/cv2.MD' is a derived (generated) document and cannot back a fact \u2014 cite the "
        "primary source instead",
        false}},
      {Json::array({"cv.pdf"}), {"each source needs a non-empty 'file'", false}},
      {Json::array({{{"file", " "}}}), {"each source needs a non-empty 'file'", false}},
      {nullptr, {"'sources' must be an array of {file, note?} objects", false}},
  };
  for (const Case& c : cases) {
    auto got = outcome(facts::normalize_sources(*conn, &c.value));
    EXPECT_EQ(got.value, c.expected.value) << c.value;
    EXPECT_EQ(got.ok, c.expected.ok) << c.value;
  }
  // Absent sources give an empty list, whereas a JSON null is refused.
  EXPECT_TRUE(facts::normalize_sources(*conn, nullptr).value().empty());
}

}  // namespace
