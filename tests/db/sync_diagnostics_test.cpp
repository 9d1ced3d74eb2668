// The conflict records of a records merge: which keys differ, how two
// posting document lists differ, the cap on a list and the one-line text.
#include "db/sync_diagnostics/conflict.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;
using Keys = std::vector<std::string>;
namespace sd = db::sync_diagnostics;

// Checks how two versions of a record are compared and how the outcome is recorded. differing_keys
// and documents_difference return short labels for what differs; such labels fill the list in a
// SyncConflict, which push_conflict collects and describe and to_json write out.
TEST(SyncDiagnostics, DifferingKeysNameWhatChanged) {
  struct Case {
    Json local, peer;
    Keys keys;
  };
  // A null member equals a missing one, and the order of keys does not matter, but 1 and 1.0
  // differ. Inside "fields" the differing member is named, as in "fields.y", and anything deeper
  // is reported under that member. Values that are not both objects give "(value)".
  const std::vector<Case> cases = {
      {5, 5, {}},
      {"a", 1, {"(value)"}},
      {Json::object(), Json::array(), {"(value)"}},
      {{{"b", 1}, {"a", 1}}, {{"a", 2}, {"b", 2}, {"c", 0}}, {"a", "b", "c"}},
      {{{"a", 1}, {"x", nullptr}}, {{"a", 1}}, {}},
      {{{"fields", {{"x", 1}, {"y", 2}}}}, {{"fields", {{"x", 1}, {"y", 3}, {"z", nullptr}}}}, {"fields.y"}},
      {{{"fields", {{"x", {{"p", 1}}}}}}, {{"fields", {{"x", {{"p", 2}}}}}}, {"fields.x"}},
      {{{"fields", {{"x", 1}}}}, {{"fields", "x"}}, {"fields"}},
      {{{"version", 1}}, {{"version", 1.0}}, {"version"}},
      {{{"o", {{"a", 1}, {"b", 2}}}}, {{"o", {{"b", 2}, {"a", 1}}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sd::differing_keys(c.local, c.peer), c.keys) << c.local << " / " << c.peer;
}

TEST(SyncDiagnostics, DocumentListsDifferByPathThenKeyThenOrder) {
  const Json a = {{"relative_path", "a.pdf"}, {"doc_type", "cv"}};
  const Json b = {{"relative_path", "b.pdf"}, {"doc_type", "letter"}};
  const Json c = {{"relative_path", "c.pdf"}};
  Json a_other = a;
  a_other["doc_type"] = "letter";
  const Json no_path = {{"doc_type", "cv"}};
  struct Case {
    Json local, peer;
    Keys entries;
  };
  // Documents are paired by relative_path. In the fifth case a.pdf exists on both sides with
  // another doc_type, which names the key, while c.pdf is only on the peer. An entry without a
  // path is not counted on either side, so the last case is left with the order label.
  const std::vector<Case> cases = {
      {{a, b}, {a, b}, {}},
      {{a, b}, {b, a}, {"documents (order only)"}},
      {{a}, Json::array(), {"documents (1 only here)"}},
      {{a, b}, {b, c}, {"documents (1 only here)", "documents (1 only on peer)"}},
      {{a}, {a_other, c}, {"documents (1 only on peer)", "documents.doc_type"}},
      {{a, b}, {a, b, no_path}, {"documents (order only)"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sd::documents_difference(c.local, c.peer), c.entries) << c.local << " / " << c.peer;
}

TEST(SyncDiagnostics, AListKeepsTenAndTheTextSaysWhoWon) {
  std::vector<sd::SyncConflict> list;
  // The eleventh record is dropped, not the oldest, so the list ends with fact-9.
  for (int i = 0; i < 11; ++i) sd::push_conflict(list, {"fact", "fact-" + std::to_string(i), {}, "peer", true});
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.back().id, "fact-9");
  // The note in brackets appears only when applied is true.
  EXPECT_EQ(sd::describe({"posting", "job-1", {}, "this device", false}), "posting job-1 differs in []; this device wins");
  EXPECT_EQ(sd::describe({"fact", "fact-1", {"statement", "updated_at"}, "peer", true}),
            "fact fact-1 differs in [statement, updated_at]; peer wins (peer's version written here)");
  EXPECT_EQ(list[0].to_json().dump(),
            R"({"kind":"fact","id":"fact-0","differing":[],"winner":"peer","applied":true})");
}

}  // namespace
