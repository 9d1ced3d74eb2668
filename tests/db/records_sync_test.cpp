// The records payload between two devices: built from one database, checked
// and merged into another in both directions until both hold the same
// records; hostile payloads are refused whole with nothing stored.
#include "db/records_sync/payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "db/facts/normalize.hpp"
#include "db/facts/propose.hpp"
#include "db/facts/review.hpp"
#include "db/facts/sync.hpp"
#include "db/postings/links.hpp"
#include "db/postings/store.hpp"
#include "db/postings/sync.hpp"
#include "db/provenance.hpp"
#include "db/provenance_sync.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

using common::Json;
namespace rs = db::records_sync;

// Two databases, a_ and b_, stand for two devices. Both are used with the same root directory, so
// a document path names the same file on either side, and pull() is the one way the tests move
// records between them.
class RecordsSync : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root());
    // The schema prints a line for each database it sets up; the capture keeps those out of the
    // test's output.
    test_support::CaptureStdout quiet;
    for (const auto& path : {a_, b_}) ASSERT_TRUE(db::initialize_schema(path).ok());
  }
  std::string root() const { return vault_.dir().str("vault"); }
  // What a device holds, times in one form, so two devices compare equal.
  Json holdings(const std::string& path) {
    auto facts = db::facts::facts_sync_section(path);
    auto postings = db::postings::postings_sync_section(path, root());
    auto provenance = db::list_all_provenance_for_sync(path, root());
    EXPECT_TRUE(facts.ok() && postings.ok() && provenance.ok());
    // Facts are sorted by id before comparing, because the two devices insert them in different
    // orders: each has its own first and the other's after. The other lists are compared in the
    // order their sections give.
    Json fact_rows = (*facts)["rows"];
    std::sort(fact_rows.begin(), fact_rows.end(), [](const Json& x, const Json& y) { return x["id"] < y["id"]; });
    Json out = {{"facts", fact_rows},
                {"fact_tombstones", (*facts)["tombstones"]},
                {"postings", (*postings)["postings"]},
                {"documents", (*postings)["documents"]},
                {"posting_tombstones", (*postings)["tombstones"]},
                {"provenance", *provenance}};
    // The bound list refers into out, so the assignment replaces the value held there. This runs
    // over all six lists, so a time spelt differently on the two devices does not count as a
    // difference.
    for (auto& [key, list] : out.items()) list = db::facts::with_normalized_timestamps(list);
    return out;
  }
  // One direction only: the payload is built from one database and merged into the other, so a
  // full exchange takes two calls. The merge takes the peer's name before its own. A failure is
  // recorded and gives default stats, so the calling test runs on.
  rs::RecordsSyncStats pull(const std::string& into, const std::string& own, const std::string& from,
                            const std::string& peer) {
    auto payload = rs::build_records_payload(from, root());
    EXPECT_TRUE(payload.ok());
    auto stats = rs::merge_records_payload(into, root(), peer, own, payload.ok() ? *payload : "");
    EXPECT_TRUE(stats.ok()) << (stats.ok() ? "" : stats.error());
    return stats.ok() ? std::move(stats).value() : rs::RecordsSyncStats{};
  }
  // The table name is pasted into the SQL, since a name cannot be bound as a parameter; pass only
  // literal table names.
  std::string count(const std::string& path, const std::string& table) {
    auto conn = db_test::open(path);
    return db_test::one(conn, "SELECT COUNT(*) FROM " + table);
  }
  // Counts in a fixed order: facts, fact tombstones, postings, posting documents, provenance. One
  // posting and nothing else reads "0/0/1/0/0". Posting tombstones are not counted.
  std::string stored_records(const std::string& path) {
    return count(path, "facts") + "/" + count(path, "fact_tombstones") + "/" + count(path, "job_postings") + "/" +
           count(path, "posting_documents") + "/" + count(path, "document_provenance");
  }

  // Must stay declared before a_ and b_: members are initialised in declaration order, and both
  // paths are built from it.
  test_support::TempVault vault_;
  std::string a_ = vault_.dir().str("a.db"), b_ = vault_.dir().str("b.db");
};

// Device a starts with a fact, a posting, a linked letter and its provenance; device b with
// another fact and a tombstone. Each kind therefore has to cross in at least one direction.
TEST_F(RecordsSync, TwoDevicesPullEachOtherAndEndWithTheSameRecords) {
  const Json fact = {{"domain", "career"}, {"kind", "role"}, {"statement", "Works at Acme"},
                     {"sources", {{{"file", "cv.pdf"}}}}};
  ASSERT_TRUE(db::facts::propose_fact(a_, fact, "agent", std::nullopt).ok());
  auto posting = db::postings::create_posting(a_, {{"company", "Acme"}, {"title", "Engineer"}}, "user");
  ASSERT_TRUE(posting.ok());
  const std::string letter = root() + "/letters/acme.md";
  test_support::write_file(letter, "Dear Acme");
  ASSERT_TRUE(db::postings::link_document(a_, (*posting)["posting"]["id"], letter, "cover_letter", "Dear Acme").ok());
  ASSERT_TRUE(db::set_document_provenance(a_, letter, "derived", "agent").ok());
  ASSERT_TRUE(db::facts::propose_fact(b_, {{"domain", "education"}, {"kind", "degree"}, {"statement", "BSc"},
                                           {"sources", {{{"file", "diploma.pdf"}}}}},
                                      "agent", std::nullopt)
                  .ok());
  // Neither device ever held this fact, so its tombstone has to travel by itself.
  ASSERT_TRUE(db::facts::record_fact_tombstone(b_, "fact-long-gone", "2024-01-01T00:00:00.000Z").ok());

  const auto at_b = pull(b_, "dev-b", a_, "dev-a");
  EXPECT_EQ(at_b.facts_inserted, 1u);
  EXPECT_EQ(at_b.postings_inserted, 1u);
  EXPECT_EQ(at_b.provenance_updated, 1u);
  // By now b holds both facts and sends both, yet only one counts as inserted: a's own fact coming
  // back is not a new one.
  const auto at_a = pull(a_, "dev-a", b_, "dev-b");
  EXPECT_EQ(at_a.facts_inserted, 1u);
  EXPECT_EQ(holdings(a_), holdings(b_));
  // Two facts, one from each side, b's tombstone, and a's posting, document and provenance.
  // Counting a_ is enough, as the holdings were just found equal.
  EXPECT_EQ(stored_records(a_), "2/1/1/1/1");

  // Once in step, another round changes nothing either way.
  for (const auto& stats : {pull(b_, "dev-b", a_, "dev-a"), pull(a_, "dev-a", b_, "dev-b")}) {
    // Kept in a named variable because items() only refers to the object and must not outlive it.
    // Going through the JSON checks every numeric counter without naming them.
    const Json counters = stats.to_json();
    for (const auto& [key, value] : counters.items()) {
      if (value.is_number()) {
        EXPECT_EQ(value, 0) << key;
      }
    }
    EXPECT_TRUE(stats.conflict_details.empty());
  }
}

TEST_F(RecordsSync, HostilePayloadsAreRefusedWholeWithNothingStored) {
  // A sound section placed beside the faulty part in most cases. If sections were stored one by
  // one as they were read, its record would show up in the counts.
  const std::string good_facts = R"("facts":{"rows":[{"id":"fact-a","statement":"Fine"}],"tombstones":[]})";
  const std::string good_postings = R"("postings":{"postings":[{"id":"job-a"}],"documents":[],"tombstones":[]})";
  std::string many_postings = R"({)" + good_facts + R"(,"postings":{"postings":[)";
  // The loop runs to the limit inclusive, which gives one item more than is allowed.
  for (std::size_t i = 0; i <= db::postings::kMaxSyncItems; ++i) many_postings += (i ? ",{}" : "{}");
  many_postings += R"(],"documents":[],"tombstones":[]}})";
  struct Case {
    std::string name, payload, refusal;  // refusal: a part of the error text
  };
  // Each case expects its own error text, so a payload refused for another reason fails too. The
  // deep nesting sits under a key no section uses, so the depth limit covers the whole payload.
  // The last case is 16777216 + 1 spaces and must be refused for its size, not as bad JSON.
  const std::vector<Case> cases = {
      {"not JSON", "{" + good_facts, "not valid JSON"},
      {"trailing bytes", "{" + good_facts + "} x", "not valid JSON"},
      {"a repeated section", "{" + good_facts + "," + good_facts + "}", "repeats a key"},
      {"a repeated key inside a record",
       R"({"facts":{"rows":[{"id":"fact-a","statement":"A","id":"fact-b"}],"tombstones":[]}})", "repeats a key"},
      {"a section lacking a field", "{" + good_postings + R"(,"facts":{"rows":[]}})", "lacks 'tombstones'"},
      {"a field that is no list", R"({"facts":{"rows":{},"tombstones":[]}})", "must be an array"},
      {"not an object", "[" + std::string("{}") + "]", "must be a JSON object"},
      {"too deep", "{" + good_facts + R"(,"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "nested too deeply"},
      {"too many postings", many_postings, "postings section exceeds maximum items limit"},
      {"a posting text too long",
       "{" + good_facts + R"(,"postings":{"postings":[{"id":"job-a","posting_text":")" + std::string(120001, 'x') +
           R"("}],"documents":[],"tombstones":[]}})",
       "a job posting's text exceeds the maximum size limit"},
      {"over the cap", std::string(rs::kMaxPayloadBytes + 1, ' '),
       "records-sync payload exceeds the 16777216-byte cap (announced 16777217 bytes)"},
  };
  // The cases share b_ with no reset between them; the zero counts after each one keep the next
  // check meaningful.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = rs::merge_records_payload(b_, root(), "dev-a", "dev-b", c.payload);
    ASSERT_FALSE(merged.ok());
    EXPECT_NE(merged.error().find(c.refusal), std::string::npos) << merged.error();
    EXPECT_EQ(stored_records(b_), "0/0/0/0/0");
  }
  // At the limits, and with sections left out or null, the rest is merged.
  std::string text = std::string(120000, 'x');
  // A text of exactly 120000 characters passes where 120001 was refused above. Facts are null,
  // provenance is absent and "other" is unknown, and none of these stops the posting from being
  // stored.
  auto merged = rs::merge_records_payload(
      b_, root(), "dev-a", "dev-b",
      R"({"facts":null,"postings":{"postings":[{"id":"job-a","posting_text":")" + text +
          R"("}],"documents":[],"tombstones":[]},"other":1})");
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->postings_inserted, 1u);
  EXPECT_EQ(stored_records(b_), "0/0/1/0/0");
}

}  // namespace
