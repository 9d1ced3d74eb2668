// Provenance marks between paired devices: exported by relative path, merged
// by the newer time with ties going to "derived".
#include "db/provenance_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/canonical_path.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

using common::Json;

constexpr const char* kT1 = "2024-05-01T10:00:00.000Z";
constexpr const char* kT2 = "2024-05-02T10:00:00.000Z";

// Each test has one database and a vault root beside it. The peer is played by Json rows passed to
// the merge, so no second database is needed.
class ProvenanceSync : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(db()).ok());
    std::filesystem::create_directories(root());
  }
  std::string db() const { return vault_.db_path(); }
  std::string root() const { return vault_.dir().str("vault"); }
  // Marks are stored under the canonical full path, while peers send relative ones. Tests have to
  // build the key the same way or they would look up a different row.
  std::string key(const std::string& relative) const { return db::canonical_file_path(root() + "/" + relative); }
  // Inserts the row directly, so that set_at can be NULL or in another time form. 'me' as set_by
  // tells a local mark from an incoming one set by "peer".
  void mark(const std::string& relative, const std::string& provenance, const char* set_at) {
    auto conn = db_test::open(db());
    auto r = conn.execute("INSERT OR REPLACE INTO document_provenance (source_file, provenance, set_by, set_at) VALUES "
                          "(?, ?, 'me', ?)",
                          key(relative), provenance, set_at ? std::optional<std::string>(set_at) : std::nullopt);
    ASSERT_TRUE(r.ok());
  }
  // In SQLite, joining with NULL gives NULL for the whole string, so the two columns that may be
  // NULL are spelled out first.
  std::string stored(const std::string& relative) {
    auto conn = db_test::open(db());
    return db_test::one(conn, "SELECT provenance || '|' || COALESCE(set_by, 'NULL') || '|' || COALESCE(set_at, 'NULL') "
                              "FROM document_provenance WHERE source_file = '" + key(relative) + "'");
  }
  test_support::TempVault vault_;
};

TEST_F(ProvenanceSync, NewerWinsAndTiesGoToDerived) {
  struct Case {
    std::string name;
    std::optional<std::string> local;  // provenance, at kT1
    Json incoming;
    std::string stored;
    std::uint64_t written;
  };
  // Starts from a derived mark by "peer" at kT1 and overwrites what the case names. A null in
  // extra stays in the row as an explicit null.
  const auto in = [](Json extra) {
    Json row = {{"relative_path", "doc.md"}, {"provenance", "derived"}, {"set_by", "peer"}, {"set_at", kT1}};
    for (auto& [k, v] : extra.items()) row[k] = v;
    return row;
  };
  // At equal times "derived" wins from either side: a local "source" is replaced, and a local
  // "derived" stays. An equal mark isn't rewritten just because set_by differs. Without a stamp an
  // incoming mark can't replace one, but on a new path it is stored with an empty set_at, not
  // NULL, hence the trailing bar. A null provenance is read as "derived", whereas the unknown word
  // "Derived" drops the row, as do paths that are absolute or contain "..".
  const std::vector<Case> cases = {
      {"new path", std::nullopt, in({}), std::string("derived|peer|") + kT1, 1},
      {"source here, derived there, same time", "source", in({}), std::string("derived|peer|") + kT1, 1},
      {"derived here, source there, same time", "derived", in({{"provenance", "source"}}),
       std::string("derived|me|") + kT1, 0},
      {"same mark, only set_by differs", "derived", in({}), std::string("derived|me|") + kT1, 0},
      {"later stamp clears set_by", "derived", in({{"set_at", kT2}, {"set_by", nullptr}}),
       std::string("derived|NULL|") + kT2, 1},
      {"no stamp never replaces", "source", in({{"set_at", nullptr}}), std::string("source|me|") + kT1, 0},
      {"no stamp on a new path", std::nullopt, in({{"set_at", nullptr}}), "derived|peer|", 1},
      {"no provenance means derived", std::nullopt, in({{"provenance", nullptr}}),
       std::string("derived|peer|") + kT1, 1},
      {"unknown provenance", std::nullopt, in({{"provenance", "Derived"}}), "<none>", 0},
      {"absolute path", std::nullopt, in({{"relative_path", "/etc/doc.md"}}), "<none>", 0},
      {"path with ..", std::nullopt, in({{"relative_path", "../doc.md"}}), "<none>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = db_test::open(db());
    // The cases share one database and one path, so a mark left by the previous case would act as
    // the local one.
    db_test::exec(conn, "DELETE FROM document_provenance");
    if (c.local) mark("doc.md", *c.local, kT1);
    auto stats = db::merge_synced_provenance(db(), root(), Json::array({c.incoming}));
    ASSERT_TRUE(stats.ok()) << stats.error().to_string_unredacted();
    // Skipped rows don't make the merge fail; they show up only as a lower count.
    EXPECT_EQ(stats->rows_written, c.written);
    EXPECT_EQ(stored("doc.md"), c.stored);
  }
}

TEST_F(ProvenanceSync, ExportIsRelativeWithNormalisedTimes) {
  mark("notes/a.md", "derived", "2024-05-01 10:00:00");
  mark("b.md", "source", nullptr);
  auto rows = db::list_all_provenance_for_sync(db(), root());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // b.md was marked second but comes first, so the export is not in order of insertion.
  EXPECT_EQ((*rows)[0]["relative_path"], "b.md");
  // Text comparison works as a time comparison here because both sides have the same fixed-width
  // form.
  EXPECT_GT((*rows)[0]["set_at"].get<std::string>(), std::string(kT2));  // a NULL time goes out as now
  // The time was stored with a space and no milliseconds, and leaves in the same form as kT1.
  EXPECT_EQ((*rows)[1], (Json{{"relative_path", "notes/a.md"}, {"provenance", "derived"}, {"set_by", "me"}, {"set_at", kT1}}));
  // A NULL time here counts as set now: an older incoming stamp loses.
  auto stats = db::merge_synced_provenance(
      db(), root(), Json::array({{{"relative_path", "b.md"}, {"provenance", "derived"}, {"set_at", kT2}}}));
  ASSERT_TRUE(stats.ok());
  // The peer's "derived" would have won a tie, so zero rows shows that the missing time was not
  // treated as equal or older.
  EXPECT_EQ(stats->rows_written, 0u);
}

}  // namespace
