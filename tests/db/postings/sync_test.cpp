// Job postings between paired devices: the exported section with relative
// link paths, the write of a peer posting, and the merge rules on tables of
// (local, peer, tombstone) cases.
#include "db/postings/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/canonical_path.hpp"
#include "postings_fixture.hpp"

namespace {

using common::Json;
namespace fs = std::filesystem;

// One day apart, in the form with milliseconds and Z that the sync code writes for updated_at.
constexpr const char* kT1 = "2024-03-01T10:00:00.000Z";
constexpr const char* kT2 = "2024-03-02T10:00:00.000Z";

// Builds a complete peer record; entries in extra overwrite the defaults. created_at stays at kT1
// unless extra says otherwise, so two records with different updated_at differ in that field
// alone.
Json posting(const std::string& id, const std::string& updated_at, Json extra = {}) {
  Json p = {{"id", id},          {"company", "Acme"},      {"title", "Engineer"}, {"url", nullptr},
            {"posting_text", nullptr}, {"status", "saved"}, {"notes", nullptr},    {"created_by", "user"},
            {"created_at", kT1}, {"updated_at", updated_at}, {"applied_at", nullptr}};
  // The default for extra is a null Json, which has no items to copy.
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) p[key] = value;
  return p;
}

Json link(const std::string& posting_id, const std::string& path, Json doc_type = nullptr) {
  return {{"posting_id", posting_id}, {"relative_path", path}, {"doc_type", doc_type}, {"fact_refs", Json::array()},
          {"linked_at", kT1}};
}

// Plays several devices in one temporary folder: each has its own database file, and all share one
// vault root, so a relative link path resolves to the same file on each of them.
class PostingsSync : public postings_test::PostingsDb {
 protected:
  void SetUp() override {
    PostingsDb::SetUp();
    fs::create_directories(root());
  }
  std::string root() const { return vault_.dir().str("vault"); }
  // Creates another database with the schema, next to the one from the base fixture. Names must
  // differ within a test, or two devices would share one file.
  std::string device(const std::string& name) {
    const std::string path = vault_.dir().str(name + ".db");
    test_support::CaptureStdout quiet;
    EXPECT_TRUE(db::initialize_schema(path).ok());
    return path;
  }
  // Writes through the sync path and not through create_posting, because here the id and the times
  // come from the record and a test can choose them.
  void put(const std::string& path, const Json& p, const Json& links = Json::array()) {
    auto r = db::postings::apply_synced_posting(path, root(), p, links);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // One direction of a sync: exports everything from one database and merges it into the other,
  // leaving the source as it was. The merge call takes the peer's device id before its own, the
  // reverse of the parameter order here.
  db::postings::PostingsSyncStats pull(const std::string& into, const std::string& own, const std::string& from,
                                       const std::string& peer) {
    auto section = db::postings::postings_sync_section(from, root());
    EXPECT_TRUE(section.ok());
    auto stats = db::postings::merge_synced_postings(into, root(), peer, own, (*section)["postings"],
                                                     (*section)["documents"], (*section)["tombstones"]);
    EXPECT_TRUE(stats.ok()) << stats.error().to_string_unredacted();
    return stats.ok() ? std::move(stats).value() : db::postings::PostingsSyncStats{};
  }
  static std::string q(const std::string& path, const std::string& sql) {
    auto conn = db_test::open(path);
    return db_test::one(conn, sql);
  }
};

// Builds both sides of each case from nothing, pulls once from the peer, then checks the stored
// row, the tombstone, the counters and the conflict record.
TEST_F(PostingsSync, MergeRulesForOnePostingOnBothSides) {
  struct Case {
    std::string name;
    // No value means that side doesn't have the posting.
    std::optional<Json> local, peer;
    Json local_links, peer_links;
    std::optional<std::string> local_tomb, peer_tomb;
    std::string stored;     // "notes|link count" of job-x here, or "<none>"
    std::string tombstone;  // deleted_at of job-x here, or "<none>"
    std::vector<std::uint64_t> counts;  // inserted, updated, deleted, conflicts
    std::string winner;
    std::vector<std::string> differing_tail;  // the last entries of the conflict's differing list
  };
  const Json none = Json::array();
  // The later updated_at wins and brings its whole set of links along. With a and b here against b
  // and c on a later peer, a is listed as only here and c as only on the peer, and b and c are
  // stored. A difference counts as a conflict whichever side wins. A tombstone beats a posting of
  // the same time, but an edit one millisecond later brings the posting back and removes the
  // tombstone. A peer's tombstone older than the edit here isn't recorded, and of two tombstone
  // dates the earlier one stays.
  const std::vector<Case> cases = {
      {"unknown here", std::nullopt, posting("job-x", kT1, {{"notes", "peer"}}), none, {link("job-x", "a.pdf")}, {}, {},
       "peer|1", "<none>", {1, 0, 0, 0}, "", {}},
      {"peer edited later", posting("job-x", kT1, {{"notes", "mine"}}), posting("job-x", kT2, {{"notes", "peer"}}), none,
       none, {}, {}, "peer|0", "<none>", {0, 1, 0, 1}, "peer", {"notes", "updated_at"}},
      {"edited here later", posting("job-x", kT2, {{"notes", "mine"}}), posting("job-x", kT1, {{"notes", "peer"}}), none,
       none, {}, {}, "mine|0", "<none>", {0, 0, 0, 1}, "this device", {"notes", "updated_at"}},
      {"links differ by path", posting("job-x", kT1), posting("job-x", kT2), {link("job-x", "a.pdf"), link("job-x", "b.pdf")},
       {link("job-x", "b.pdf"), link("job-x", "c.pdf")}, {}, {}, "NULL|2", "<none>", {0, 1, 0, 1}, "peer",
       {"documents (1 only here)", "documents (1 only on peer)"}},
      {"a link's type differs", posting("job-x", kT2), posting("job-x", kT1), {link("job-x", "a.pdf", "cv")},
       {link("job-x", "a.pdf", "letter")}, {}, {}, "NULL|1", "<none>", {0, 0, 0, 1}, "this device",
       {"documents.doc_type"}},
      {"peer sends no links and wins", posting("job-x", kT1), posting("job-x", kT2), {link("job-x", "a.pdf")}, none, {},
       {}, "NULL|0", "<none>", {0, 1, 0, 1}, "peer", {"documents (1 only here)"}},
      {"as old as the tombstone here", std::nullopt, posting("job-x", kT1), none, none, kT1, {}, "<none>", kT1,
       {0, 0, 0, 0}, "", {}},
      {"a millisecond after the tombstone", std::nullopt, posting("job-x", "2024-03-01T10:00:00.001Z"), none, none, kT1,
       {}, "NULL|0", "<none>", {1, 0, 0, 0}, "", {}},
      {"peer tombstone older than the edit", posting("job-x", kT2), std::nullopt, {link("job-x", "a.pdf")}, none, {},
       kT1, "NULL|1", "<none>", {0, 0, 0, 0}, "", {}},
      {"peer tombstone newer", posting("job-x", kT1), std::nullopt, {link("job-x", "a.pdf")}, none, {}, kT2, "<none>",
       kT2, {0, 0, 1, 0}, "", {}},
      {"peer tombstone for a posting never seen", std::nullopt, std::nullopt, none, none, {}, kT1, "<none>", kT1,
       {0, 0, 0, 0}, "", {}},
      {"older peer tombstone replaces the date here", std::nullopt, std::nullopt, none, none, kT2, kT1, "<none>", kT1,
       {0, 0, 0, 0}, "", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number keeps the files of one case apart from those of the others, as they all lie in
    // the same temporary folder.
    const std::string here = device("here" + std::to_string(n)), there = device("there" + std::to_string(n));
    ++n;
    if (c.local) put(here, *c.local, c.local_links);
    if (c.local_tomb) {
      ASSERT_TRUE(db::postings::record_posting_tombstone(here, "job-x", *c.local_tomb).ok());
    }
    if (c.peer) put(there, *c.peer, c.peer_links);
    if (c.peer_tomb) {
      ASSERT_TRUE(db::postings::record_posting_tombstone(there, "job-x", *c.peer_tomb).ok());
    }
    // This device is dev-b and the peer dev-a. The ids decide only when times are equal, and no
    // case here has equal times on both sides.
    const auto stats = pull(here, "dev-b", there, "dev-a");
    const std::string notes = q(here, "SELECT notes FROM job_postings WHERE id = 'job-x'");
    EXPECT_EQ(notes == "<none>" ? notes
                                : notes + "|" + q(here, "SELECT COUNT(*) FROM posting_documents WHERE posting_id = 'job-x'"),
              c.stored);
    EXPECT_EQ(q(here, "SELECT deleted_at FROM posting_tombstones WHERE posting_id = 'job-x'"), c.tombstone);
    EXPECT_EQ((std::vector<std::uint64_t>{stats.postings_inserted, stats.postings_updated, stats.postings_deleted,
                                          stats.posting_conflicts}),
              c.counts);
    // Fatal on a mismatch, because the lines below index the first conflict record.
    ASSERT_EQ(stats.conflict_details.size(), c.winner.empty() ? 0u : 1u);
    if (!c.winner.empty()) {
      const auto& record = stats.conflict_details[0];
      EXPECT_EQ(record.kind, "posting");
      EXPECT_EQ(record.winner, c.winner);
      // The flag tells whether the peer's version was written here, so it is false when this
      // device wins.
      EXPECT_EQ(record.applied, c.winner == "peer");
      // Guards the iterator arithmetic below, which would step before the start of a shorter list.
      ASSERT_GE(record.differing.size(), c.differing_tail.size());
      EXPECT_EQ(std::vector<std::string>(record.differing.end() - static_cast<long>(c.differing_tail.size()),
                                         record.differing.end()),
                c.differing_tail);
    }
  }
}

// The first half checks that the same moment written in two forms is no difference, the second
// that a true tie ends the same way on both devices.
TEST_F(PostingsSync, EqualVersionsWithTimesInTwoFormsAndTiesByDeviceId) {
  const std::string a = device("a"), b = device("b");
  put(a, posting("job-x", kT1));
  auto conn = db_test::open(a);
  // The same instant as kT1, without milliseconds or zone. Compared as plain text the two would
  // differ, and the merge would report a conflict or an update.
  db_test::exec(conn, "UPDATE job_postings SET updated_at = '2024-03-01 10:00:00'");
  put(b, posting("job-x", kT1));
  const auto same = pull(b, "dev-b", a, "dev-a");
  EXPECT_EQ(same.posting_conflicts, 0u);
  EXPECT_EQ(same.postings_updated, 0u);

  // Equal times, different notes: both devices keep dev-a's.
  put(a, posting("job-y", kT1, {{"notes", "from a"}}));
  put(b, posting("job-y", kT1, {{"notes", "from b"}}));
  // Both sections are exported before either merge, so each device meets the other's original
  // notes. Exporting after the first merge would hand over a version that already agrees.
  auto from_a = db::postings::postings_sync_section(a, root());
  auto from_b = db::postings::postings_sync_section(b, root());
  ASSERT_TRUE(from_a.ok() && from_b.ok());
  // The roles are swapped between the two merges: on b the peer dev-a wins, and on a the device
  // itself wins. A rule such as "the peer wins ties" would make the devices swap notes and never
  // agree.
  ASSERT_TRUE(db::postings::merge_synced_postings(b, root(), "dev-a", "dev-b", (*from_a)["postings"],
                                                  (*from_a)["documents"], (*from_a)["tombstones"]).ok());
  ASSERT_TRUE(db::postings::merge_synced_postings(a, root(), "dev-b", "dev-a", (*from_b)["postings"],
                                                  (*from_b)["documents"], (*from_b)["tombstones"]).ok());
  EXPECT_EQ(q(a, "SELECT notes FROM job_postings WHERE id = 'job-y'"), "from a");
  EXPECT_EQ(q(b, "SELECT notes FROM job_postings WHERE id = 'job-y'"), "from a");
}

// Covers the limits of what a peer can write: links must resolve inside the vault root, and
// missing fields get defaults, apart from the id.
TEST_F(PostingsSync, PeerPostingsAndLinksAreWrittenOnlyUnderTheRoot) {
  // Of the five links, two are kept. The one with "..", the absolute one and the one without a
  // path are skipped, and they don't make the whole call fail.
  put(db(), Json{{"id", "job-min"}, {"updated_at", "2024-03-01 10:00:00"}, {"created_at", "2024-03-01 09:00:00"}},
      Json::array({link("job-min", "a.pdf"), link("job-min", "../x.pdf"), link("job-min", "/tmp/x.pdf"),
                   link("job-min", "docs/./b.pdf"), {{"posting_id", "job-min"}}}));
  // Company and title become empty strings and the status becomes "saved". updated_at is rewritten
  // to the form that merges compare, while created_at is stored as it came.
  EXPECT_EQ(one("SELECT company, title, status, updated_at, created_at FROM job_postings"),
            "||saved|2024-03-01T10:00:00.000Z|2024-03-01 09:00:00");
  auto conn = db_test::open(db());
  // Links are stored by canonical full path, so the "." in "docs/./b.pdf" is gone.
  EXPECT_EQ(db_test::rows(conn, "SELECT file_path FROM posting_documents ORDER BY file_path"),
            (std::vector<std::string>{db::canonical_file_path(root() + "/a.pdf"),
                                      db::canonical_file_path(root() + "/docs/b.pdf")}));
  // A link out of the vault goes out with its own path; one inside relative.
  sql("INSERT INTO posting_documents (posting_id, file_path, fact_refs) VALUES ('job-min', 'C:\\out\\x.pdf', 'abc')");
  auto section = db::postings::postings_sync_section(db(), root());
  ASSERT_TRUE(section.ok());
  std::vector<std::string> paths;
  for (const auto& d : (*section)["documents"]) paths.push_back(d["relative_path"]);
  // The two stored under the root go out relative to it. The outside path keeps its full form,
  // with backslashes turned into slashes.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.pdf", "docs/b.pdf", "C:/out/x.pdf"}));
  // This is the link with 'abc' as its fact_refs, which is not valid JSON and goes out as an empty
  // array.
  EXPECT_EQ((*section)["documents"][2]["fact_refs"], Json::array());
  // The id has no default, since without it there is no row to write or match.
  auto missing = db::postings::apply_synced_posting(db(), root(), Json{{"company", "x"}}, Json::array());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "missing posting id");
}

}  // namespace
