// The task and records exchanges between two devices in one process: each
// with its own database, vault folder and endpoint on loopback, serving its
// tasks and records through a router to the other, paired both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/facts/propose.hpp"
#include "db/facts/sync.hpp"
#include "db/paired_devices.hpp"
#include "db/postings/store.hpp"
#include "db/tasks/task_sync_store.hpp"
#include "db/tasks/task_writes.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/pull/frame.hpp"
#include "device_sync/records_sync/records_sync_protocol.hpp"
#include "device_sync/task_sync/task_sync_protocol.hpp"
#include "device_sync/transport/router.hpp"
#include "test_support.hpp"
#include "trace_events.hpp"
#include "two_devices.hpp"

namespace {

using namespace device_sync;
using common::Json;
namespace fs = std::filesystem;

using two_devices::bind_endpoint;
using two_devices::trust;

// A device that serves its tasks and records.
struct Device : two_devices::Device {
  Device(const fs::path& home, const std::string& name)
      : two_devices::Device(home, name, two_devices::Serves::TasksAndRecords) {}
  // Only the title is set, so tasks differ by title and by the id the database gives them. A
  // failed ASSERT leaves just this helper, not the test that called it. The failure is recorded,
  // but the test runs on without the task.
  void task(const std::string& title) {
    auto t = db::create_task(db, title, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(t.ok()) << t.error().to_string_unredacted();
  }
  // Domain, kind and source are the same for each fact, so the statement alone tells two facts
  // apart. As in task(), a failed ASSERT ends only the helper.
  void fact(const std::string& statement) {
    const Json fact = {{"domain", "career"}, {"kind", "role"}, {"statement", statement},
                       {"sources", {{{"file", "cv.pdf"}}}}};
    ASSERT_TRUE(db::facts::propose_fact(db, fact, "agent", std::nullopt).ok());
  }
  // Task titles and fact statements with their ids: what both sides must share.
  std::set<std::string> holdings() const {
    // A set, because the two databases may list the same rows in a different order. The id is part
    // of each string, so a pull that stored a task under a new id would make the two sides unequal
    // even with the same title.
    std::set<std::string> out;
    const Json tasks = db::list_all_tasks_for_sync(db).value();
    const Json facts = db::facts::list_all_facts_for_sync(db).value();
    for (const auto& t : tasks)
      out.insert("task " + t["id"].get<std::string>() + " " + t["title"].get<std::string>());
    for (const auto& f : facts)
      out.insert("fact " + f["id"].get<std::string>() + " " + f["statement"].get<std::string>());
    return out;
  }
  // Pulls one way only: this device dials, the other serves, and the result is written to this
  // device's database. EXPECT is used because ASSERT can't stand in a function that returns a
  // value. After an error the caller gets empty stats, so its checks on counts run on beside the
  // recorded failure.
  task_sync::TaskSyncStats pull_tasks(const Device& other) {
    auto s = task_sync::sync_tasks_on(endpoint, id(), db, root.string(), other.id());
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : task_sync::TaskSyncStats{};
  }
  // Works as pull_tasks() does, over the records exchange. Facts come only this way, so a test
  // that wants both kinds has to call both.
  records_sync::RecordsSyncStats pull_records(const Device& other) {
    auto s = records_sync::sync_records_on(endpoint, id(), db, root.string(), other.id());
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : records_sync::RecordsSyncStats{};
  }
};

class RecordsTaskSync : public two_devices::Pair<Device> {};

TEST_F(RecordsTaskSync, TwoDevicesPullEachOtherAndEndWithTheSameTasksAndFacts) {
  test_support::CaptureStdout quiet;
  a->task("Write the report");
  a->task("Call the bank");
  b->task("Book the train");
  a->fact("Works at Acme");
  b->fact("Lives in Lisbon");

  // The order matters for the counts: b pulls first and by now holds its own task as well as the
  // two of a.
  const auto tasks_into_b = b->pull_tasks(*a);
  EXPECT_EQ(tasks_into_b.tasks_inserted.size(), 2u);
  const auto records_into_b = b->pull_records(*a);
  EXPECT_EQ(records_into_b.facts_inserted, 1u);
  const auto tasks_into_a = a->pull_tasks(*b);
  // b serves three tasks here, but two of them came from a and are already there under the same
  // ids. Only the one a has never seen counts as inserted.
  EXPECT_EQ(tasks_into_a.tasks_inserted, std::vector<std::string>{"Book the train"});
  const auto records_into_a = a->pull_records(*b);
  EXPECT_EQ(records_into_a.facts_inserted, 1u);

  EXPECT_EQ(a->holdings(), b->holdings());
  // Three tasks and two facts. Without this count the comparison above would also pass if both
  // sets were empty.
  EXPECT_EQ(a->holdings().size(), 5u);
  // A second round changes nothing.
  const auto again = b->pull_tasks(*a);
  EXPECT_TRUE(again.tasks_inserted.empty() && again.tasks_updated.empty() && again.tasks_deleted.empty());
  EXPECT_EQ(b->pull_records(*a).facts_inserted, 0u);
}

TEST_F(RecordsTaskSync, EachPullAnnouncesWhatItChangedBeforeItsDone) {
  test_support::CaptureStdout quiet;
  auto& events = trace_test::TraceEvents::installed();
  a->task("Write the report");
  a->task("Call the bank");
  a->fact("Works at Acme");
  // Cleared after the local writes and before the pulls, so that the story checked below holds
  // nothing from setting up the data.
  events.clear();
  b->pull_tasks(*a);
  b->pull_records(*a);
  const std::string from = " " + a->id();
  // The whole sequence is compared in order: each change has to be announced between the running
  // and the done of its own pull, so that whoever reloads on done finds the change already told.
  EXPECT_EQ(events.pull_story(),
            (std::vector<std::string>{"pull tasks running 0/0" + from,
                                      "changed: Synced tasks from a paired device (2 added, 0 updated, 0 deleted)",
                                      "pull tasks done 0/0" + from, "pull records running 0/0" + from,
                                      "changed: Synced from a paired device: 1 fact change(s), 0 application change(s)",
                                      "pull records done 0/0" + from}));
  const auto changed = events.named("vault-data-changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]["areas"], Json::array({"tasks"}));
  // The areas of a records pull are named as a fixed group here: postings and files are listed
  // although only one fact came over.
  EXPECT_EQ(changed[1]["areas"], Json::array({"facts", "postings", "files"}));
  // Both devices live in this process, so the serving side's events are caught as well. They carry
  // the id of the device being served, b, where the pull events above carry a's.
  for (const char* phase : {"tasks", "records"})
    EXPECT_EQ(events.closed_progress("serve", phase, b->id()), (std::vector<std::string>{"running 0/0", "done 0/0"}))
        << phase;

  // A second round changes nothing and says so by saying nothing.
  events.clear();
  // Nothing differs by now, so running and done are still reported but no changed line may stand
  // between them.
  b->pull_tasks(*a);
  b->pull_records(*a);
  EXPECT_EQ(events.pull_story(), (std::vector<std::string>{"pull tasks running 0/0" + from, "pull tasks done 0/0" + from,
                                                           "pull records running 0/0" + from,
                                                           "pull records done 0/0" + from}));
}

using two_devices::CannedFrame;
using two_devices::frame;

TEST_F(RecordsTaskSync, HostilePeersAreRefusedWithNothingStored) {
  test_support::CaptureStdout quiet;
  // A task that could be stored by itself. If a pull wrote rows before the whole payload was
  // checked, this one would show up in b's holdings at the end.
  const std::string task = R"({"id":"task-x","title":"Planted","status":"Active","linked_outcome_ids":"[]"})";
  const std::string fact_rows = R"({"rows":[],"tombstones":[]})";
  struct Case {
    const char* alpn;
    std::string frame;
    std::string error;
  };
  // Each frame breaks one rule: JSON cut short or followed by more text, a missing list, a key
  // given twice, a length that doesn't fit. 16'777'217 is one byte over the cap of 16 * 1024 *
  // 1024, and with only "{}" as the body the refusal has to come from the announced length. A
  // frame that announces 1000 bytes with the same body fails while it is being read.
  const Case cases[] = {
      {task_sync::kTaskSyncAlpn, frame("{\"tasks\":[" + task + "],"), "not valid JSON"},
      {task_sync::kTaskSyncAlpn, frame("{\"tasks\":[" + task + "],\"tombstones\":[]}"), "outcomes"},
      {task_sync::kTaskSyncAlpn, frame("{\"tasks\":[" + task + "],\"tombstones\":[],\"outcomes\":[],\"tasks\":[]}"),
       "repeats a key"},
      {task_sync::kTaskSyncAlpn, frame("{}", 16'777'217),
       "task-sync payload exceeds the 16777216-byte cap (announced 16777217 bytes)"},
      {task_sync::kTaskSyncAlpn, frame("{}", 1000), "reading task-sync payload: "},
      {records_sync::kRecordsSyncAlpn, frame(R"({"facts":{"rows":[{"id":"f1"}]}})"), "tombstones"},
      {records_sync::kRecordsSyncAlpn, frame("{\"facts\":" + fact_rows + ",\"facts\":" + fact_rows + "}"),
       "repeats a key"},
      {records_sync::kRecordsSyncAlpn, frame("{\"facts\":" + fact_rows + "} x"), "not valid JSON"},
      {records_sync::kRecordsSyncAlpn, frame("{}", 16'777'217),
       "records-sync payload exceeds the 16777216-byte cap (announced 16777217 bytes)"},
  };
  auto& events = trace_test::TraceEvents::installed();
  events.clear();
  for (const auto& c : cases) {
    auto server = bind_endpoint();
    auto router = std::make_shared<transport::Router>(server);
    router->add(c.alpn, std::make_shared<CannedFrame>(c.frame));
    router->spawn();
    // b has to trust the server first. Otherwise the pull would end with "is not a
    // currently-paired device" and the frame would never be read.
    trust(b->db, *server);
    if (std::string(c.alpn) == task_sync::kTaskSyncAlpn) {
      auto r = task_sync::sync_tasks_on(b->endpoint, b->id(), b->db, b->root.string(), server->id());
      ASSERT_FALSE(r.ok()) << c.frame.substr(4, 60);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    } else {
      auto r = records_sync::sync_records_on(b->endpoint, b->id(), b->db, b->root.string(), server->id());
      ASSERT_FALSE(r.ok()) << c.frame.substr(4, 60);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    const char* phase = std::string(c.alpn) == task_sync::kTaskSyncAlpn ? "tasks" : "records";
    // The events are not cleared between cases. Filtering by the server's id keeps them apart,
    // since each case binds a server of its own.
    EXPECT_EQ(events.progress("pull", phase, server->id()), (std::vector<std::string>{"running 0/0", "failed 0/0"}))
        << c.frame.substr(4, 60);
    router->shutdown();
  }
  // Checked once after the loop, so a row stored in any of the cases fails the test.
  EXPECT_TRUE(b->holdings().empty());
  EXPECT_TRUE(events.lines_starting("changed").empty());
}

TEST_F(RecordsTaskSync, UnpairedOrRevokedDevicesAreClosedWithCodeOne) {
  test_support::CaptureStdout quiet;
  a->task("Private task");
  a->fact("Private fact");
  // Only a drops the pairing; b still trusts a. The refusal therefore has to come from the serving
  // side.
  ASSERT_TRUE(db::revoke_paired_device(a->db, b->id()).ok());
  auto& events = trace_test::TraceEvents::installed();
  events.clear();
  for (const char* alpn : {task_sync::kTaskSyncAlpn, records_sync::kRecordsSyncAlpn}) {
    // Formatting and parsing a's direct addresses gives a peer that can be dialled without a
    // relay, and without the pairing check that a normal pull makes first.
    auto peer = pairing::parse_address_hints(a->id(), std::nullopt,
                                             pairing::format_address_hints(std::nullopt, a->endpoint->direct_addresses())
                                                 .address_part);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // The dial itself succeeds, because a refuses only after the connection stands, by closing it
    // with a code and a reason.
    auto conn = b->endpoint->dial(*peer, alpn);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto bytes = pull::fetch(*conn, "x");
    ASSERT_FALSE(bytes.ok()) << alpn;
    // The refusal closes at once; under load that close can reach the stream's
    // open or finish before the length read, so the close text is what is certain.
    EXPECT_NE(bytes.error().find("connection closed with code 1: not a paired device"), std::string::npos)
        << bytes.error();
    const auto info = conn->closed();
    // Both flags together rule out a timeout and a close by b itself, which would also make the
    // fetch fail.
    EXPECT_TRUE(info.application && info.by_peer) << alpn;
    EXPECT_EQ(info.code, 1u) << alpn;
    EXPECT_EQ(info.reason, "not a paired device") << alpn;
  }
  // The same refusal through the real pull: b's own row for a is still valid, so it gets as far as
  // asking.
  auto tasks = task_sync::sync_tasks_on(b->endpoint, b->id(), b->db, b->root.string(), a->id());
  ASSERT_FALSE(tasks.ok());
  EXPECT_NE(tasks.error().find("connection closed with code 1: not a paired device"), std::string::npos)
      << tasks.error();
  EXPECT_TRUE(b->holdings().empty());
  // Nor is a device this side no longer trusts asked at all.
  ASSERT_TRUE(db::revoke_paired_device(b->db, a->id()).ok());
  auto records = records_sync::sync_records_on(b->endpoint, b->id(), b->db, b->root.string(), a->id());
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error(), a->id() + " is not a currently-paired device");
  // The refusing side never shows a phase for the device it refused.
  EXPECT_TRUE(events.lines_starting("serve").empty());
  // Even a pull stopped by the local check reports running and then failed. There is one pair
  // only, as the records connection in the loop was dialled by hand and reports no pull progress.
  EXPECT_EQ(events.progress("pull", "records", a->id()), (std::vector<std::string>{"running 0/0", "failed 0/0"}));
}

TEST_F(RecordsTaskSync, ARecordsPayloadOverTheCapIsClosedWithCodeTwo) {
  test_support::CaptureStdout quiet;
  // 290 texts of 60,000 bytes make 17,400,000 bytes, above the cap of 16,777,216 before any other
  // field is counted. With 279 the texts alone would stay below it, at 16,740,000.
  const std::string text(60'000, 'x');
  for (int i = 0; i < 290; ++i) {
    auto p = db::postings::create_posting(
        a->db, {{"company", "Acme " + std::to_string(i)}, {"title", "Engineer"}, {"text", text}}, "user");
    ASSERT_TRUE(p.ok()) << p.error().to_string_unredacted();
  }
  auto peer = pairing::parse_address_hints(
      a->id(), std::nullopt, pairing::format_address_hints(std::nullopt, a->endpoint->direct_addresses()).address_part);
  ASSERT_TRUE(peer.ok()) << peer.error();
  // Dialled by hand, because the close code and reason are read from the connection afterwards. b
  // is still paired here, so code 2 can't be mistaken for the refusal of an unpaired device, which
  // is code 1.
  auto conn = b->endpoint->dial(*peer, records_sync::kRecordsSyncAlpn);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_FALSE(pull::fetch(*conn, "records-sync").ok());
  const auto info = conn->closed();
  EXPECT_EQ(info.code, 2u);
  EXPECT_EQ(info.reason, "records payload too large");
}

}  // namespace
