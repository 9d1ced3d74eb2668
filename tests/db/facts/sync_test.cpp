// Facts between paired devices: the exported section, the merge rules on
// tables of (local, peer, tombstone) cases, disputes with their derived ids
// on both devices, and peer rows the store would not have written.
#include "db/facts/sync.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "db/provenance.hpp"
#include "facts_fixture.hpp"

namespace {

using common::Json;

// Models two devices as separate database files and checks what one of them holds after pulling
// the other's facts. A pull exports rows and tombstones from the source and merges them into the
// target under the two device ids, so agreement on both sides takes a pull in each direction. Rows
// are stored with chosen times, because updated_at decides which side wins and the device ids
// settle ties. Besides the tables, the tests compare the counters, conflict records and refusals
// that the merge returns.
constexpr const char* kT1 = "2024-05-01T10:00:00.000Z";
// One day after kT1. Both have the same fixed-width UTC form, so they also sort in time order as
// plain text.
constexpr const char* kT2 = "2024-05-02T10:00:00.000Z";

// A stored fact as a sync row would carry it.
Json row(const std::string& id, const std::string& statement, const std::string& updated_at, Json extra = {}) {
  // The base row is complete and valid, inferred and at version 1, so a caller names only what
  // differs.
  Json r = {{"id", id},         {"domain", "career"}, {"kind", "role"},   {"statement", statement},
            {"fields", Json::object()}, {"tags", Json::array()}, {"sources", Json::array()},
            {"status", "inferred"}, {"version", 1},   {"updated_at", updated_at}};
  // The default extra is a null Json and not an object, so it is skipped; otherwise its keys
  // replace those of the base row or are added to it.
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) r[key] = value;
  return r;
}

// The static helpers take a database path, so either device can be the target. Tests with a single
// peer use the fixture's own db() as the local side.
class FactsSync : public facts_test::FactsDb {
 protected:
  // A second database of the same user on "another device".
  std::string device(const std::string& name) {
    // The name becomes the file name, so each device within a test needs its own name to start
    // empty.
    const std::string path = vault_.dir().str(name + ".db");
    test_support::CaptureStdout quiet;
    auto r = db::initialize_schema(path);
    EXPECT_TRUE(r.ok());
    return path;
  }
  // Stores through the sync entry point because it keeps the given status, version and time. A
  // failed assertion here ends only this helper, and the calling test runs on.
  static void put(const std::string& path, const Json& fact) {
    auto r = db::facts::apply_synced_fact(path, fact);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  static void tomb(const std::string& path, const std::string& id, const std::string& at) {
    ASSERT_TRUE(db::facts::record_fact_tombstone(path, id, at).ok());
  }
  // `into` pulls `from`'s section.
  static db::facts::FactsSyncStats pull(const std::string& into, const std::string& own, const std::string& from,
                                        const std::string& peer) {
    auto section = db::facts::facts_sync_section(from);
    EXPECT_TRUE(section.ok());
    // The merge takes the peer's id before its own, the reverse of the order in pull's parameters.
    // Swapping them would turn the tie rule round.
    auto stats = db::facts::merge_synced_facts(into, peer, own, (*section)["rows"], (*section)["tombstones"]);
    // EXPECT is used because a fatal ASSERT needs a function that returns void. A failed merge
    // therefore yields empty stats, and the caller's own checks still run.
    EXPECT_TRUE(stats.ok()) << stats.error().to_string_unredacted();
    return stats.ok() ? std::move(stats).value() : db::facts::FactsSyncStats{};
  }
  static std::string q(const std::string& path, const std::string& sql) {
    auto conn = db_test::open(path);
    return db_test::one(conn, sql);
  }
  // The order must match the counts in the merge table below, since the vectors are compared
  // position by position.
  static std::vector<std::uint64_t> counters(const db::facts::FactsSyncStats& s) {
    return {s.facts_inserted, s.facts_updated, s.facts_deleted, s.facts_status_changed, s.fact_conflicts,
            s.disputes_created};
  }
};

TEST_F(FactsSync, MergeRulesForOneFactOnBothSides) {
  struct Case {
    std::string name;
    // An empty optional leaves that side without the row or the tombstone.
    std::optional<Json> local, peer;
    std::optional<std::string> local_tomb, peer_tomb;
    std::string stored;     // "statement|status|version" of fact-x here after the merge, or "<none>"
    std::string tombstone;  // deleted_at of fact-x here, or "<none>"
    std::vector<std::uint64_t> counts;  // inserted, updated, deleted, status, conflicts, disputes
    std::string winner;                 // of the one conflict record, or "" for none
  };
  // With different texts the stored row gets version 3 whichever side wins, one above the 2 that
  // both held, so the reference fact-x@v2 does not go on standing for two texts. With equal text a
  // status moves without a new version or a conflict. A confirmed text that loses opens a dispute.
  // A deletion needs a later time than the row: at kT1 against kT1 the row stays and no tombstone
  // is stored. A row edited after a deletion comes back and clears the tombstone.
  const std::vector<Case> cases = {
      {"unknown here", std::nullopt, row("fact-x", "Peer", kT1), {}, {}, "Peer|inferred|1", "<none>",
       {1, 0, 0, 0, 0, 0}, ""},
      {"peer newer with new text", row("fact-x", "Mine", kT1, {{"version", 2}}),
       row("fact-x", "Peer", kT2, {{"version", 2}}), {}, {}, "Peer|inferred|3", "<none>", {0, 1, 0, 0, 1, 0}, "peer"},
      {"local newer with new text", row("fact-x", "Mine", kT2, {{"version", 2}}),
       row("fact-x", "Peer", kT1, {{"version", 2}}), {}, {}, "Mine|inferred|3", "<none>", {0, 0, 0, 0, 1, 0},
       "this device"},
      {"peer newer, same text, status moves", row("fact-x", "Same", kT1), row("fact-x", "Same", kT2, {{"status", "rejected"}}),
       {}, {}, "Same|rejected|1", "<none>", {0, 1, 0, 1, 0, 0}, ""},
      {"confirmed here, peer newer text: dispute", row("fact-x", "Mine", kT1, {{"status", "user_confirmed"}, {"version", 2}}),
       row("fact-x", "Peer", kT2, {{"version", 2}}), {}, {}, "Peer|inferred|3", "<none>", {0, 1, 0, 0, 1, 1}, "peer"},
      {"edited on peer after the deletion here", std::nullopt, row("fact-x", "Back", kT2), kT1, {}, "Back|inferred|1",
       "<none>", {1, 0, 0, 0, 0, 0}, ""},
      {"edited on peer before the deletion here", std::nullopt, row("fact-x", "Old", kT1), kT2, {}, "<none>", kT2,
       {0, 0, 0, 0, 0, 0}, ""},
      {"peer tombstone newer than the row", row("fact-x", "Mine", kT1), std::nullopt, {}, kT2, "<none>", kT2,
       {0, 0, 1, 0, 0, 0}, ""},
      {"peer tombstone as old as the row", row("fact-x", "Mine", kT1), std::nullopt, {}, kT1, "Mine|inferred|1",
       "<none>", {0, 0, 0, 0, 0, 0}, ""},
      {"peer tombstone for a fact never seen", std::nullopt, std::nullopt, {}, kT1, "<none>", kT1, {0, 0, 0, 0, 0, 0}, ""},
      {"older peer tombstone keeps the later time", std::nullopt, std::nullopt, kT2, kT1, "<none>", kT2,
       {0, 0, 0, 0, 0, 0}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the id fact-x, so each needs a new pair of databases, or rows and tombstones
    // from the previous case would take part.
    const std::string here = device("here" + std::to_string(n)), there = device("there" + std::to_string(n));
    ++n;
    if (c.local) put(here, *c.local);
    if (c.local_tomb) tomb(here, "fact-x", *c.local_tomb);
    if (c.peer) put(there, *c.peer);
    if (c.peer_tomb) tomb(there, "fact-x", *c.peer_tomb);
    const auto stats = pull(here, "dev-b", there, "dev-a");
    EXPECT_EQ(q(here, "SELECT statement, status, version FROM facts WHERE id = 'fact-x'"), c.stored);
    EXPECT_EQ(q(here, "SELECT deleted_at FROM fact_tombstones WHERE fact_id = 'fact-x'"), c.tombstone);
    EXPECT_EQ(counters(stats), c.counts);
    // Fatal on a mismatch, so that reading element 0 below is valid.
    ASSERT_EQ(stats.conflict_details.size(), c.winner.empty() ? 0u : 1u);
    if (!c.winner.empty()) {
      const auto& record = stats.conflict_details[0];
      EXPECT_EQ(record.kind, "fact");
      EXPECT_EQ(record.id, "fact-x");
      EXPECT_EQ(record.winner, c.winner);
      // applied tells whether the peer's row was written here, so it is false when this device's
      // version wins.
      EXPECT_EQ(record.applied, c.winner == "peer");
      EXPECT_NE(std::find(record.differing.begin(), record.differing.end(), "statement"), record.differing.end());
    }
  }
}

TEST_F(FactsSync, EqualRowsWithTimesInTwoFormsChangeNothing) {
  const std::string there = device("there");
  put(db(), row("fact-x", "Same", kT1));
  // The same instant in SQLite's own date form. As text the space sorts before "T", so a plain
  // string comparison would take the local row for the older one and report an update.
  sql("UPDATE facts SET updated_at = '2024-05-01 10:00:00' WHERE id = 'fact-x'");
  put(there, row("fact-x", "Same", kT1));
  const auto stats = pull(db(), "dev-b", there, "dev-a");
  EXPECT_EQ(counters(stats), std::vector<std::uint64_t>(6, 0));
  EXPECT_TRUE(stats.conflict_details.empty());
  // A row that does not change is not rewritten, not even to bring its time into the other form.
  EXPECT_EQ(one("SELECT updated_at FROM facts WHERE id = 'fact-x'"), "2024-05-01 10:00:00");
}

// On equal times each device keeps the row of the device with the smaller
// id, so after both have pulled they hold the same status.
TEST_F(FactsSync, TiesGoToTheSmallerDeviceIdOnBothDevices) {
  const std::string a = device("a"), b = device("b");
  put(a, row("fact-x", "Same", kT1, {{"status", "rejected"}}));
  put(b, row("fact-x", "Same", kT1));
  // Both sections are exported before either merge, so each side meets the other's original row.
  // Exporting later would hand over a row the first merge had already settled.
  auto from_a = db::facts::facts_sync_section(a), from_b = db::facts::facts_sync_section(b);
  ASSERT_TRUE(from_a.ok() && from_b.ok());
  auto at_b = db::facts::merge_synced_facts(b, "dev-a", "dev-b", (*from_a)["rows"], (*from_a)["tombstones"]).value();
  auto at_a = db::facts::merge_synced_facts(a, "dev-b", "dev-a", (*from_b)["rows"], (*from_b)["tombstones"]).value();
  EXPECT_EQ(q(a, "SELECT status FROM facts"), "rejected");
  EXPECT_EQ(q(b, "SELECT status FROM facts"), "rejected");
  // Both sides count the differing status, but only the device with the larger id rewrites its
  // row: one update at b, none at a.
  EXPECT_EQ(at_a.facts_status_changed, 1u);
  EXPECT_EQ(at_b.facts_status_changed, 1u);
  EXPECT_EQ(at_b.facts_updated, 1u);
  EXPECT_EQ(at_a.facts_updated, 0u);
  // A difference in status alone leaves no conflict record on either side.
  EXPECT_TRUE(at_a.conflict_details.empty() && at_b.conflict_details.empty());
}

TEST_F(FactsSync, ADisputeKeepsBothVersionsUnderIdsBothDevicesDerive) {
  const std::string a = device("a"), b = device("b");
  put(a, row("fact-x", "Works at Acme", kT1, {{"status", "user_confirmed"}, {"confirmed_by", "user"}}));
  put(b, row("fact-x", "Works at Initech", kT2));
  const auto at_a = pull(a, "dev-a", b, "dev-b");
  EXPECT_EQ(at_a.disputes_created, 1u);
  // The copy's id is derived from the fact, the losing device and the losing row's time. Both
  // devices know all three, so they reach the same id without an exchange.
  const std::string copy = db::facts::dispute_copy_id("fact-x", "dev-a", kT1);
  const std::string group = db::facts::derived_dispute_group("fact-x");
  EXPECT_TRUE(copy.starts_with("fact-") && group.starts_with("dispute-"));
  // The losing text starts afresh as an unconfirmed fact at version 1: its confirmer is dropped
  // and "device-sync" becomes the proposer, but it keeps its old time.
  EXPECT_EQ(q(a, "SELECT statement, status, version, dispute_group, proposed_by, confirmed_by, updated_at FROM facts "
                 "WHERE id = '" + copy + "'"),
            "Works at Acme|inferred|1|" + group + "|device-sync|NULL|" + kT1);
  // The newer text stays under the original id and joins the same group as the copy.
  EXPECT_EQ(q(a, "SELECT statement, dispute_group FROM facts WHERE id = 'fact-x'"), "Works at Initech|" + group);

  // The other device, merging the same pair, makes the same copy.
  const std::string fresh_a = device("a2");
  // The first pull has already rewritten device a, so another database supplies the confirmed row
  // as it was before the merge.
  put(fresh_a, row("fact-x", "Works at Acme", kT1, {{"status", "user_confirmed"}}));
  const auto at_b = pull(b, "dev-b", fresh_a, "dev-a");
  // This time the confirmed text that loses is the peer's and the local row wins, yet the dispute
  // is still made. A confirmation on either side is enough.
  EXPECT_EQ(at_b.disputes_created, 1u);
  EXPECT_EQ(q(b, "SELECT statement, dispute_group FROM facts WHERE id = '" + copy + "'"), "Works at Acme|" + group);
}

// The device that records a dispute keeps the winning row's time, so the
// other device sees the same content at the same time with a group added:
// the group must survive the tie rule whichever device's id is smaller.
TEST_F(FactsSync, ADisputeGroupSurvivesTheTieRuleOnBothDevices) {
  for (const bool recorder_smaller : {false, true}) {
    SCOPED_TRACE(recorder_smaller ? "recording device has the smaller id" : "recording device has the larger id");
    const std::string tag = recorder_smaller ? "1" : "2";
    const std::string a = device("a" + tag), b = device("b" + tag);
    // "dev-m" sorts between "dev-a" and "dev-z", so the two runs give the recording device first
    // the larger and then the smaller id.
    const std::string a_id = recorder_smaller ? "dev-a" : "dev-z", b_id = "dev-m";
    put(a, row("fact-x", "Works at Acme", kT1, {{"status", "user_confirmed"}}));
    put(b, row("fact-x", "Works at Initech", kT2));
    EXPECT_EQ(pull(a, a_id, b, b_id).disputes_created, 1u);
    const std::string group = db::facts::derived_dispute_group("fact-x");
    // Here b meets its own text at its own time, now with a group. Were the tie rule to settle the
    // whole row, the side with the smaller id could drop the group again.
    pull(b, b_id, a, a_id);
    pull(a, a_id, b, b_id);
    for (const std::string& side : {a, b}) {
      EXPECT_EQ(q(side, "SELECT statement, dispute_group, updated_at FROM facts WHERE id = 'fact-x'"),
                "Works at Initech|" + group + "|" + kT2);
      // The two members are the winning row and the copy, so the repeated pulls neither lost a
      // side nor made a further copy.
      EXPECT_EQ(q(side, "SELECT count(*) FROM facts WHERE dispute_group = '" + group + "'"), "2");
    }
  }
}

TEST_F(FactsSync, TombstoneDeletesDetachChildrenAndOrphansAreCleared) {
  const std::string there = device("there");
  put(db(), row("fact-parent", "Parent", kT1));
  put(db(), row("fact-child", "Child", kT1, {{"parent_id", "fact-parent"}}));
  put(db(), row("fact-orphan", "Orphan", kT1, {{"parent_id", "fact-gone"}}));
  // The peer holds no facts at all, only this tombstone. The child survives the pull, which shows
  // that absence on the peer does not delete; only a tombstone does.
  tomb(there, "fact-parent", kT2);
  const auto stats = pull(db(), "dev-b", there, "dev-a");
  EXPECT_EQ(stats.facts_deleted, 1u);
  // Two links are cleared: the child's, whose parent is deleted by this merge, and the orphan's,
  // whose parent was never in this database.
  EXPECT_EQ(one("SELECT COUNT(*) FROM facts WHERE parent_id IS NOT NULL"), "0");
  // A detached row gets a new time, later than kT2, so the cleared link counts as the newer state
  // when the devices sync again.
  EXPECT_GT(one("SELECT updated_at FROM facts WHERE id = 'fact-child'"), std::string(kT2));
  EXPECT_GT(one("SELECT updated_at FROM facts WHERE id = 'fact-orphan'"), std::string(kT2));
}

TEST_F(FactsSync, TwelveConflictsKeepTenRecords) {
  const std::string there = device("there");
  for (int i = 0; i < 12; ++i) {
    put(db(), row("fact-" + std::to_string(i), "Mine", kT1));
    put(there, row("fact-" + std::to_string(i), "Peer", kT2));
  }
  const auto stats = pull(db(), "dev-b", there, "dev-a");
  EXPECT_EQ(stats.fact_conflicts, 12u);
  // The detail list stops at ten while the counter goes on to twelve. The cap limits what is
  // reported, not what is merged, as the twelve updates below show.
  EXPECT_EQ(stats.conflict_details.size(), 10u);
  EXPECT_EQ(stats.facts_updated, 12u);
}

// A peer row must be what this store would have written; a local row that
// cannot be read is never taken for a missing one.
TEST_F(FactsSync, PeerRowsTheStoreWouldNotWriteAreRefusedAndNamed) {
  // fact-f depends on this: its row is otherwise valid, but its source names a document that is
  // marked as derived here.
  ASSERT_TRUE(db::set_document_provenance(db(), "/vault/summary.md", "derived", "tester").ok());
  put(db(), row("fact-broken", "Mine", kT1));
  // SQLite keeps text that is not a number even in an integer column, so the row is present but
  // cannot be read as a fact.
  sql("UPDATE facts SET version = 'many' WHERE id = 'fact-broken'");
  // Rows a to g break one rule each. fact-g is refused for its spaces although a user's edit would
  // simply be trimmed, since a synced row must already have its stored form. fact-ok comes last
  // and shows that a refused row does not stop the ones after it.
  const Json rows = Json::array({
      row("fact-a", "Fine", kT1, {{"domain", "Career!"}}),
      row("fact-b", "", kT1),
      row("fact-c", "Fine", kT1, {{"status", "maybe"}}),
      row("fact-d", "Fine", kT1, {{"fields", "not an object"}}),
      row("fact-e", "Fine", kT1, {{"tags", {1}}}),
      row("fact-f", "Fine", kT1, {{"sources", {{{"file", "/vault/summary.md"}}}}}),
      row("fact-g", "  Untrimmed ", kT1),
      row("fact-broken", "Peer", kT2),
      row("fact-ok", "Fine", kT1),
  });
  // The tombstone is later than the broken row's time and would normally delete it; as the local
  // row cannot be read, it is refused too.
  auto stats = db::facts::merge_synced_facts(db(), "dev-a", "dev-b", rows, Json::array({{{"fact_id", "fact-broken"},
                                                                                             {"deleted_at", kT2}}}));
  ASSERT_TRUE(stats.ok()) << stats.error().to_string_unredacted();
  EXPECT_EQ(stats->facts_inserted, 1u);
  EXPECT_EQ(stats->facts_refused, 9u);  // eight rows and the tombstone
  ASSERT_EQ(stats->refusals.size(), 9u);
  EXPECT_TRUE(stats->refusals[0].starts_with("fact-a: ")) << stats->refusals[0];
  // Refusals follow the order of the rows, so index 7 is the eighth. The incoming row is valid,
  // but writing it would replace local data that could not be compared.
  EXPECT_EQ(stats->refusals[7], "fact-broken: the local copy cannot be read");
  EXPECT_EQ(one("SELECT group_concat(id) FROM (SELECT id FROM facts ORDER BY id)"), "fact-broken,fact-ok");
  EXPECT_EQ(one("SELECT statement FROM facts WHERE id = 'fact-broken'"), "Mine");
  // A refused tombstone is not stored either, so the deletion is not passed on from here.
  EXPECT_EQ(one("SELECT COUNT(*) FROM fact_tombstones"), "0");
}

TEST_F(FactsSync, ASyncedRowWritesEveryColumnWithItsDefaults) {
  put(db(), Json{{"id", "fact-min"}, {"statement", "Bare"}});
  EXPECT_EQ(one("SELECT domain, kind, status, version, fields, tags, sources FROM facts WHERE id = 'fact-min'"),
            "career|fact|inferred|1|{}|[]|[]");
  // Without a time in the row one is filled in, in the same full-length form as kT1.
  EXPECT_EQ(one("SELECT updated_at FROM facts WHERE id = 'fact-min'").size(), std::string(kT1).size());
  // The id has no default, because the merge finds the matching local row by it.
  auto missing = db::facts::apply_synced_fact(db(), Json{{"statement", "No id"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "synced fact missing id");

  // Exported again: the fact object, then the six audit columns as stored.
  tomb(db(), "fact-old", "2024-01-01T00:00:00.000Z");
  auto section = db::facts::facts_sync_section(db());
  ASSERT_TRUE(section.ok());
  const Json& exported = (*section)["rows"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : exported.items()) keys.push_back(key);
  // Unlike the form agents read, this one carries dispute_group and the audit columns, so the peer
  // receives the group and the names along with the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ref", "domain", "kind", "statement", "fields", "do_not_alter", "tags",
                                            "status", "version", "sources", "parent_id", "dispute_group", "updated_at",
                                            "disputed", "proposed_by", "proposed_at", "confirmed_by", "confirmed_at",
                                            "reviewed_by", "reviewed_at"}));
  // The tombstone is exported with the time it was recorded with, which the receiving side
  // compares with its own row.
  EXPECT_EQ((*section)["tombstones"],
            Json::array({{{"fact_id", "fact-old"}, {"deleted_at", "2024-01-01T00:00:00.000Z"}}}));
}

}  // namespace
