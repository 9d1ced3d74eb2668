// The run records of sync phases and the status report built from them, on
// a real encrypted database: what a record keeps and hides, how the stored
// object grows and recovers, and the report's devices, folders and sentence.
#include <gtest/gtest.h>

#include <regex>

#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/watch_roots.hpp"
#include "device_sync/service.hpp"
#include "device_sync/sync_with_paired_device.hpp"
#include "device_sync/status/record.hpp"
#include "device_sync/status/report.hpp"
#include "device_sync/status/sanitize.hpp"
#include "device_sync/status/store.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "test_support.hpp"

namespace {

using namespace device_sync;
using common::Json;
namespace fs = std::filesystem;

// Each id is 64 characters long. The ids differ within their first eight characters, which is the
// part the report shows, so a shortened id still tells the three devices apart.
const std::string kDeviceA(64, 'a');
const std::string kDeviceB = "bbbbbbbb" + std::string(56, '2');
const std::string kDeviceC = "cccccccc" + std::string(56, '3');

// Returns the keys in the order the object iterates them. The tests compare this order, so they
// depend on Json keeping insertion order: "tasks" before "documents" would fail with an object
// that sorts its keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// gtest builds a new fixture for each test, so each one starts with its own temporary vault and a
// database that holds no run records yet.
class SyncStatus : public ::testing::Test {
 public:
  // A fatal failure here makes gtest skip the test body, so no test runs on a database without its
  // schema.
  void SetUp() override {
    auto r = db::initialize_schema(db);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // The outer value() unwraps the read itself. The optional that remains is empty as long as
  // nothing has been written under the key, which lets a test tell "never recorded" from "recorded
  // as empty".
  std::optional<std::string> stored() { return db::get_app_setting(db, status::kLastRunsKey).value(); }
  // Needs a stored value that parses: an empty optional throws here, as does text that is not
  // JSON. Tests that store bad text record a run over it before they call this.
  Json runs() { return Json::parse(stored().value()); }
  // Writes the raw text past the record functions, which is how a test plants values they would
  // not produce. ASSERT_TRUE returns from this helper only, so the calling test goes on after a
  // failed write.
  void put(const std::string& text) { ASSERT_TRUE(db::set_app_setting(db, status::kLastRunsKey, text).ok()); }
  void pair(const std::string& id, const std::string& label) {
    ASSERT_TRUE(db::upsert_paired_device(db, id, label, std::nullopt, std::nullopt).ok());
  }
  // Creates the directory on disk, so a watch root made from it is there when the report looks;
  // the expected entries have "missing" false. A trailing slash in the name stays in the returned
  // path.
  fs::path folder(const std::string& name) {
    const fs::path path = vault.dir().path() / name;
    fs::create_directories(path);
    return path;
  }

  // Must stay declared before db, whose initializer calls vault.db_path(); members are initialized
  // in declaration order.
  test_support::TempVault vault;
  std::string db = vault.db_path();
  // Handed to the record functions as the vault path to hide. It is plain text, unrelated to the
  // temporary vault, and no directory is created for it.
  std::string root = "/home/me/Vault";
};

TEST(SyncStatusTexts, SanitizeCutsTheDialedTailAndHidesTheVaultInEveryForm) {
  // The dialed tail is cut even when its closing bracket is absent, as in "x /v/y [dialed /v/z".
  // The root matches whichever way its slashes lean, while the separators after it stay as they
  // were. Matches do not overlap: "aaaa" with root "aa" gives two markers, not three.
  const struct {
    std::string text, root, expected;
  } cases[] = {
      {"failed to connect to x: timed out [dialed relay=http://10.0.0.1:3340/ direct=[10.0.0.2:5]]", "/v",
       "failed to connect to x: timed out"},
      {"no tail here", "", "no tail here"},
      {"/home/me/Vault/a.md: denied; again /home/me/Vault", "/home/me/Vault", "<vault>/a.md: denied; again <vault>"},
      {"C:\\Users\\me\\Vault\\a.md: denied", "C:/Users/me/Vault", "<vault>\\a.md: denied"},
      {"C:/Users/me/Vault/a.md: denied", "C:\\Users\\me\\Vault", "<vault>/a.md: denied"},
      {"x /v/y [dialed /v/z", "/v", "x <vault>/y"},
      {"aaaa", "aa", "<vault><vault>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status::sanitize(c.text, c.root), c.expected) << c.text;
}

TEST(SyncStatusTexts, FolderNameIsTheLastComponentAfterTrailingSeparators) {
  // Both slash kinds separate components on any platform, even mixed in one path:
  // "mixed/dir\\leaf" gives "leaf". Trailing separators are dropped first, so "Vault///" still
  // gives "Vault".
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/Vault", "Vault"}, {"/home/me/Vault///", "Vault"}, {"C:\\Users\\me\\Notes\\", "Notes"},
      {"mixed/dir\\leaf", "leaf"}, {"plain", "plain"},               {"///", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(status::folder_name(path), name) << path;
}

TEST_F(SyncStatus, RecordsKeepFirstRecordedOrderAndReplaceARunInPlace) {
  EXPECT_FALSE(stored().has_value());
  // Tasks are recorded before documents so that the recorded order differs from the alphabetical
  // one; otherwise the key check below could not tell the two apart.
  status::record_tasks(db, root, kDeviceA, task_sync::TaskSyncStats{});
  // Read now because the second tasks record for this device replaces the whole run, its stamp
  // included.
  const std::string first_at = runs()[kDeviceA]["tasks"]["at"];
  status::record_documents(db, root, kDeviceA, sync::SyncStats{});
  status::record_records(db, root, kDeviceB, records_sync::RecordsSyncStats{});
  // Comes after device A's documents and device B's records. If a repeated run were removed and
  // appended again, "tasks" would move behind "documents" in the key check.
  status::record_tasks(db, root, kDeviceA, common::Err(std::string("peer went away")));

  const Json all = runs();
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{kDeviceA, kDeviceB}));
  EXPECT_EQ(keys_of(all[kDeviceA]), (std::vector<std::string>{"tasks", "documents"}));
  EXPECT_EQ(all[kDeviceA]["tasks"]["error"], "peer went away");
  // The stamp is UTC written as +00:00, not Z. A fraction is optional but comes in groups of three
  // digits: ".123" and ".123456" match, ".12" does not.
  EXPECT_TRUE(std::regex_match(first_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3})+)?\+00:00)")))
      << first_at;
  // Compares text, not values, so extra whitespace or a changed key order in the stored setting
  // would fail here.
  EXPECT_EQ(stored(), common::dump_compact(all));  // compact text
}

TEST_F(SyncStatus, RecordsKeepCountsOnlyForResultsAndHideTheVault) {
  // The stats carry names and paths as well as numbers. The backup path set below has no
  // counterpart in the expected record, so a full path in that list must not reach the database.
  sync::SyncStats documents;
  documents.downloaded = {"a.md", "b.md"};
  documents.deleted = {"c.md"};
  documents.unchanged = 7;
  documents.conflicts = {"d.md"};
  documents.conflict_backups = {"/home/me/Vault/d.md.conflict"};
  // 25 failures are more than the record lists. Each text begins with the root, so the listed ones
  // also show that sanitizing reaches the items of a list, not just the error text.
  for (int i = 0; i < 25; ++i) documents.failed.push_back(root + "/f" + std::to_string(i) + ".md: denied");
  documents.skipped_too_large = {"video/holiday.mkv"};
  documents.size_limit = 524'288'000;
  status::record_documents(db, root, kDeviceA, documents);

  task_sync::TaskSyncStats tasks;
  tasks.tasks_inserted = {"one", "two"};
  tasks.tasks_deleted = {"gone"};
  tasks.conflicts = {"t1"};
  // Has no counterpart in the expected tasks record; it is set so that a record which began to
  // include it would fail the comparison.
  tasks.outcomes_inserted = 4;
  tasks.skipped_untitled = 2;
  tasks.folded_duplicate_occurrences = 3;
  status::record_tasks(db, root, kDeviceA, tasks);

  records_sync::RecordsSyncStats records;
  records.facts_inserted = 1;
  records.facts_updated = 2;
  records.facts_deleted = 3;
  // Left out of the totals on purpose: facts_changed is 1 + 2 + 3 = 6, and counting these 9 as
  // well would give 15. The provenance count below is likewise absent from the expected record.
  records.facts_status_changed = 9;
  records.fact_conflicts = 1;
  records.postings_inserted = 5;
  records.posting_conflicts = 2;
  records.provenance_updated = 8;
  status::record_records(db, root, kDeviceA, records);

  // The error holds a device id, the vault path and a dialed tail. The id stays, the path becomes
  // <vault>, and the tail with its addresses is cut.
  status::record_documents(db, root, kDeviceB,
                           common::Err("failed to connect to " + kDeviceB + ": " + root +
                                       " unreachable [dialed relay=http://10.1.1.1:3340/ direct=[]]"));

  // The stamps vary from run to run, so "at" is erased from each phase before the records are
  // compared whole. The pointers make the loop edit this copy; the stored setting is untouched.
  Json all = runs();
  for (auto* device : {&all[kDeviceA], &all[kDeviceB]})
    for (auto& [phase, record] : device->items()) record.erase("at");
  Json failed = Json::array();
  // The list stops at the first 20 entries, f0 to f19, while failed_count still says 25, so a
  // reader can see that five are not listed.
  for (int i = 0; i < 20; ++i) failed.push_back("<vault>/f" + std::to_string(i) + ".md: denied");
  // A run that returned stats can still be not ok: error is null because the call itself did not
  // fail, yet ok is false with files that could not be synced.
  EXPECT_EQ(all[kDeviceA]["documents"], Json({{"ok", false}, {"error", nullptr}, {"downloaded", 2}, {"deleted", 1},
                                              {"unchanged", 7}, {"conflicts", 1}, {"failed_count", 25},
                                              {"failed", failed}, {"skipped_too_large_count", 1},
                                              {"skipped_too_large", {"video/holiday.mkv"}},
                                              {"size_limit", 524'288'000}}));
  // Lists become their lengths, so the titles "one", "two" and "gone" are not stored. One conflict
  // does not make the phase fail: ok stays true.
  EXPECT_EQ(all[kDeviceA]["tasks"], Json({{"ok", true}, {"error", nullptr}, {"inserted", 2}, {"updated", 0},
                                          {"deleted", 1}, {"conflicts", 1}, {"skipped_untitled", 2},
                                          {"folded_duplicate_occurrences", 3}}));
  // conflicts is the sum of the two kinds beside it, 1 + 2 = 3, and the run is still ok.
  // postings_changed is 5 because only insertions were set.
  EXPECT_EQ(all[kDeviceA]["records"], Json({{"ok", true}, {"error", nullptr}, {"facts_changed", 6},
                                            {"postings_changed", 5}, {"conflicts", 3}, {"fact_conflicts", 1},
                                            {"posting_conflicts", 2}, {"conflict_details", Json::array()}}));
  EXPECT_EQ(all[kDeviceB]["documents"],
            Json({{"ok", false}, {"error", "failed to connect to " + kDeviceB + ": <vault> unreachable"}}));
}

TEST_F(SyncStatus, AnUnusableStoredValueIsStartedAfreshAndAForeignDeviceMemberIsLeftAlone) {
  // Two of these do not parse at all, and two parse to something other than an object. In each
  // case the next record replaces the value and nothing of it survives.
  for (const std::string bad : {"not json", "[1,2]", "\"text\"", "{\"half\":"}) {
    put(bad);
    status::record_tasks(db, root, kDeviceA, task_sync::TaskSyncStats{});
    EXPECT_EQ(keys_of(runs()), std::vector<std::string>{kDeviceA}) << bad;
  }
  // Here the outer object is sound and only the device's own member has the wrong type. Recording
  // for that device changes nothing, down to the stored text, while recording for another device
  // still adds its member.
  for (const std::string foreign : {"5", "null", "[]"}) {
    const std::string text = "{\"" + kDeviceA + "\":" + foreign + "}";
    put(text);
    status::record_documents(db, root, kDeviceA, sync::SyncStats{});
    EXPECT_EQ(stored(), text);
    status::record_documents(db, root, kDeviceB, sync::SyncStats{});
    EXPECT_EQ(keys_of(runs()), (std::vector<std::string>{kDeviceA, kDeviceB})) << foreign;
  }
}

TEST(SyncStatusTexts, TheSummarySentenceFollowsStateDevicesProblemsAndSetting) {
  // State is decided first: "retired" ignores all the rest. When off, the setting comes before the
  // device count, and problems are not mentioned. When on, zero devices has its own sentence, so
  // problems matter only with at least one device.
  const struct {
    std::string state;
    std::size_t devices;
    bool problem, setting;
    std::string sentence;
  } cases[] = {
      {"retired", 2, true, true, "Device sync is off because this version of the app has been retired."},
      {"off", 0, false, true, "Device sync is switched on in settings but is not running right now."},
      {"off", 3, true, true, "Device sync is switched on in settings but is not running right now."},
      {"off", 0, false, false, "Device sync is off and no devices are paired."},
      {"off", 12, true, false, "Device sync is off (12 paired device(s))."},
      {"on", 0, false, false, "Device sync is on, but no device is paired yet."},
      {"on", 2, true, true, "Device sync is on with 2 paired device(s); the last run had problems (see last_runs)."},
      {"on", 1, false, false, "Device sync is on with 1 paired device(s); the last runs succeeded."},
  };
  // Problems{c.problem} sets just the first member, the one for a failed last run; the two counts
  // keep their defaults.
  for (const auto& c : cases)
    EXPECT_EQ(status::summary_sentence(c.state, c.devices, status::Problems{c.problem}, c.setting), c.sentence)
        << c.state << " " << c.devices;
}

// A change the watcher could not record yet, or a file left out for its
// size, is a problem the sentence names: never "the last runs succeeded"
// while changes are missing.
TEST(SyncStatusTexts, UnrecordedChangesAndTooLargeFilesAreProblemsTheSummaryNames) {
  // The members are, in order, a failed last run, the number of unrecorded changes and the number
  // of too large files. The sentence names the changes first, then the files, then the run, joined
  // by semicolons, whatever the member order.
  const struct {
    status::Problems problems;
    std::string sentence;
  } cases[] = {
      {{false, 4, 0},
       "Device sync is on with 2 paired device(s); 4 change(s) in the vault are not recorded for sync yet "
       "(retrying)."},
      {{false, 0, 1}, "Device sync is on with 2 paired device(s); 1 file(s) are over the size limit and are not synced."},
      {{true, 1, 2},
       "Device sync is on with 2 paired device(s); 1 change(s) in the vault are not recorded for sync yet "
       "(retrying); 2 file(s) are over the size limit and are not synced; the last run had problems (see "
       "last_runs)."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.problems.any());
    EXPECT_EQ(status::summary_sentence("on", 2, c.problems, false), c.sentence);
  }
  // assemble_report works on inputs given directly, so these checks need no database and no
  // running service.
  status::ReportInputs inputs;
  inputs.state = "on";
  inputs.paired_devices = {Json{{"device_id", "0123456789abcdef"}, {"revoked_at", nullptr}}};
  // The phase says ok true, yet one skipped file is enough to flag both the device and the whole
  // report. The key has to equal the device_id above for the run to be found.
  inputs.last_runs = Json{{"0123456789abcdef", {{"documents", {{"ok", true}, {"skipped_too_large_count", 1}}}}}};
  const Json report = status::assemble_report(inputs);
  EXPECT_EQ(report["any_problem"], true);
  EXPECT_EQ(report["devices"][0]["has_problem"], true);
  // Clears the runs so that the unrecorded changes are the one remaining cause of a problem in the
  // next check.
  inputs.last_runs = Json::object();
  inputs.unrecorded_changes = 3;
  EXPECT_EQ(status::assemble_report(inputs)["any_problem"], true);
  EXPECT_EQ(status::assemble_report(inputs)["unrecorded_changes"], 3);
}

TEST_F(SyncStatus, TheReportListsUnrevokedDevicesWithTheirRunsAndNamesFoldersOnly) {
  pair(kDeviceA, "desk");
  pair(kDeviceB, "laptop");
  pair(kDeviceC, "old phone");
  ASSERT_TRUE(db::revoke_paired_device(db, kDeviceC).ok());
  // "Second/" is added with its trailing slash but chosen below without it. The report must still
  // take both spellings for one folder: it is expected as the synced root and must not appear
  // among the unsynced ones.
  const fs::path first = folder("First"), second = folder("Second/"), third = folder("Third");
  for (const auto& path : {first, second, third}) ASSERT_TRUE(db::add_watch_root(db, path.string()).ok());
  ASSERT_TRUE(db::set_sync_root(db, (vault.dir().path() / "Second").string()).ok());
  // One phase succeeds and the next fails, so the laptop's has_problem shows that a single failed
  // phase is enough.
  status::record_tasks(db, root, kDeviceB, task_sync::TaskSyncStats{});
  status::record_records(db, root, kDeviceB, common::Err(std::string("payload too large")));
  // A failure of a revoked device stays in the stored object, but the report leaves the device out
  // of its list and merely counts it in revoked_devices.
  status::record_tasks(db, root, kDeviceC, common::Err(std::string("revoked runs are not shown")));
  // A run whose ok is not a boolean is no problem.
  Json all = runs();
  // Replaces the desk's runs with the string "false". It is passed on unchanged in last_runs, and
  // has_problem must still be false.
  all[kDeviceA] = {{"documents", {{"ok", "false"}}}};
  put(common::dump_compact(all));

  auto report = status::report(db);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(keys_of(*report), (std::vector<std::string>{"state", "enabled_in_settings", "summary", "any_problem",
                                                        "unrecorded_changes", "too_large_files", "devices",
                                                        "revoked_devices", "synced_root", "unsynced_roots"}));
  EXPECT_EQ((*report)["state"], "off");
  EXPECT_EQ((*report)["enabled_in_settings"], false);
  // Two, not three: the revoked phone is not counted. The sentence is silent about the laptop's
  // failure because sync is off, while any_problem still reports it.
  EXPECT_EQ((*report)["summary"], "Device sync is off (2 paired device(s)).");
  EXPECT_EQ((*report)["any_problem"], true);
  EXPECT_EQ((*report)["revoked_devices"], 1);

  const Json& devices = (*report)["devices"];
  ASSERT_EQ(devices.size(), 2u);
  // The expected order is taken from list_paired_devices rather than from the order of pairing
  // above: the report keeps the order of the rows, drops revoked ones and cuts each id to eight
  // characters.
  std::vector<std::string> expected_order;
  const auto rows = db::list_paired_devices(db).value();
  for (const auto& row : rows)
    if (row["revoked_at"].is_null()) expected_order.push_back(row["device_id"].get<std::string>().substr(0, 8));
  EXPECT_EQ(std::vector<std::string>({devices[0]["device"], devices[1]["device"]}), expected_order);
  // Picked by label, so the checks below hold whichever device comes first.
  const Json& laptop = devices[0]["label"] == "laptop" ? devices[0] : devices[1];
  const Json& desk = devices[0]["label"] == "desk" ? devices[0] : devices[1];
  EXPECT_EQ(keys_of(laptop), (std::vector<std::string>{"device", "label", "paired_at", "last_seen_at",
                                                       "last_synced_at", "has_problem", "last_runs"}));
  EXPECT_EQ(laptop["device"], "bbbbbbbb");
  // Recording a run, even a successful one, does not set the device's last sync time.
  EXPECT_TRUE(laptop["last_synced_at"].is_null());
  EXPECT_EQ(laptop["has_problem"], true);
  EXPECT_EQ(laptop["last_runs"], runs()[kDeviceB]);
  EXPECT_EQ(desk["has_problem"], false);
  EXPECT_EQ(desk["last_runs"], all[kDeviceA]);

  EXPECT_EQ((*report)["synced_root"], Json({{"label", "Second"}, {"folder", "Second"}}));
  EXPECT_EQ((*report)["unsynced_roots"],
            Json::array({Json({{"label", "First"}, {"folder", "First"}, {"enabled", true}, {"missing", false}}),
                         Json({{"label", "Third"}, {"folder", "Third"}, {"enabled", true}, {"missing", false}})}));
  EXPECT_EQ(report->dump().find(vault.dir().str()), std::string::npos);  // no full path anywhere
}

TEST_F(SyncStatus, WithoutAChosenFolderTheOldestSyncsAndWithoutFoldersNoneDoes) {
  // Bad stored text must not fail the report: it reads as no runs, so the device gets an empty
  // object and no problem.
  put("not an object");
  pair(kDeviceA, "desk");
  auto bare = status::report(db);
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_TRUE((*bare)["synced_root"].is_null());
  EXPECT_EQ((*bare)["unsynced_roots"], Json::array());
  EXPECT_EQ((*bare)["devices"][0]["last_runs"], Json::object());
  EXPECT_EQ((*bare)["any_problem"], false);

  // "Old" is added first and sorts after "New", so the check below shows that age decides and not
  // the name.
  for (const char* name : {"Old", "New"}) ASSERT_TRUE(db::add_watch_root(db, folder(name).string()).ok());
  auto two = status::report(db);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ((*two)["synced_root"]["folder"], "Old");
  ASSERT_EQ((*two)["unsynced_roots"].size(), 1u);
  EXPECT_EQ((*two)["unsynced_roots"][0]["folder"], "New");

  // The database path lies in a directory that was never created; the report returns an error
  // instead of an empty report.
  EXPECT_FALSE(status::report(vault.dir().str("missing/memory.db")).ok());
}

TEST_F(SyncStatus, TheStateIsRetiredOverAnythingElseAndOnWhileTheServiceRuns) {
  // Sets the stored wish without starting the service, which is the case the "switched on but not
  // running" sentence is for.
  ASSERT_TRUE(db::set_device_sync_enabled(db, true).ok());
  pair(kDeviceA, "desk");
  pair(kDeviceB, "laptop");
  status::record_documents(db, root, kDeviceB, common::Err(std::string("unreachable")));

  auto off = status::report(db);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ((*off)["summary"], "Device sync is switched on in settings but is not running right now.");
  EXPECT_EQ((*off)["enabled_in_settings"], true);

  // Port 0 lets the system pick a free port, so the url is known only after the start. Both
  // environment settings must be in place before start(db); the key path points into the temporary
  // vault.
  auto relay = transport::RelayServer::start("127.0.0.1", 0).value();
  test_support::ScopedEnv relay_env(kRelaysEnv, relay->url());
  test_support::ScopedEnv key_env("VELLUMARK_DEVICE_KEY_FILE", vault.dir().str("device.key"));
  ASSERT_TRUE(start(db).ok());
  // Both reports are collected while the service runs and checked only after stop(). A failed
  // ASSERT returns from the test at once, and before this point it would leave the service running
  // and the retired check set for later tests.
  auto on = status::report(db);
  // Set while the service is still running, so the second report shows that "retired" wins over
  // "on".
  set_retired_check([] { return true; });
  auto retired = status::report(db);
  set_retired_check(nullptr);
  stop();
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["state"], "on");
  EXPECT_EQ((*on)["summary"],
            "Device sync is on with 2 paired device(s); the last run had problems (see last_runs).");
  ASSERT_TRUE(retired.ok()) << retired.error();
  EXPECT_EQ((*retired)["state"], "retired");
  EXPECT_EQ((*retired)["summary"], "Device sync is off because this version of the app has been retired.");
}

// Without a folder nothing runs and nothing is recorded; with sync off the
// documents phase fails, is recorded, and ends the call before the others.
TEST_F(SyncStatus, TheManualSyncRecordsOnlyThePhasesItRan) {
  pair(kDeviceA, "desk");
  // Sync is off here too, so this error shows that the folder is checked before the service. Once
  // a folder exists, the same call gets as far as the "not enabled" error.
  EXPECT_EQ(sync_with_paired_device(db, kDeviceA).error(), "no watch root configured yet");
  EXPECT_FALSE(stored().has_value());
  ASSERT_TRUE(db::add_watch_root(db, folder("Vault").string()).ok());
  EXPECT_EQ(sync_with_paired_device(db, kDeviceA).error(),
            "device sync is not enabled \u2014 call enable_device_sync first");
  const Json all = runs();
  // The tasks and records keys are absent altogether, not present with an error, so a reader can
  // tell a phase that did not run from one that failed.
  EXPECT_EQ(keys_of(all[kDeviceA]), std::vector<std::string>{"documents"});
  EXPECT_EQ(all[kDeviceA]["documents"]["error"], "device sync is not enabled \u2014 call enable_device_sync first");
}

}  // namespace
