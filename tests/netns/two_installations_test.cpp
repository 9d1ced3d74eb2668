// Two whole installations (`rodazavur-adure --service`), each in a network
// namespace of its own with its own HOME, base folder, loopback and ports,
// joined by one veth pair; the relay runs in a third namespace that both
// reach over links of their own and that forwards nothing between them.
// They pair through the code file, agents and the user write and edit
// files, tasks and facts on both sides, and the scheduler alone brings them
// together; then nftables cuts the direct pair and sync goes on through the
// relay. A second test adds a third installation.
//
//        a: 10.39.1.1 ---- direct ---- 10.39.1.2 :b
//           10.39.2.1                  10.39.3.1
//               \                        /
//             10.39.2.2  relay ns   10.39.3.2
//                   relay on 10.39.9.9:3340
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <thread>

#include "../e2e/program.hpp"
#include "../mcp_server/connector_test_support.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/review.hpp"
#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/blobs/hash.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/pairing_code.hpp"
#include "installation.hpp"
#include "netns_lab.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;
using namespace netns_install;

// The scheduler's first pass comes 15 s after sync starts and a change is
// picked up at most 25 s after it was made; a pass over the relay, after the
// direct attempts time out, takes a few seconds more.
constexpr auto kRoundLimit = 60s;

void write_note(const Installation& inst, const std::string& name, const std::string& text) {
  test_support::write_file(inst.vault() / "notes" / name, text);
}

// What the user sees on one installation: the notes (conflict copies left
// out: they stay where they were made), tasks and facts. A fact's dispute
// group is left out: on equal time stamps the merge keeps the row of the
// device with the smaller id, so the group one side wrote into the winner of
// a dispute can take passes beyond the ones the changes cause to settle.
struct Snapshot {
  std::map<std::string, std::string> notes, tasks, facts;
  bool operator==(const Snapshot&) const = default;
  std::string describe() const {
    std::ostringstream out;
    for (const auto& [what, rows] : {std::pair{"note", &notes}, {"task", &tasks}, {"fact", &facts}})
      for (const auto& [key, value] : *rows) out << "  " << what << " " << key << " = " << value << "\n";
    return out.str();
  }
};

// What both must show: notes and tasks exactly; the facts whose ids the test
// knows, and the statements of the others. Editing a confirmed fact on one
// side reaches the other as a dispute: the newer version wins and a copy of
// the older one joins it, "inferred", under an id the merge derives.
struct Expected {
  std::map<std::string, std::string> notes, tasks, facts;
  std::multiset<std::string> dispute_copies;

  bool seen_in(const Snapshot& shot) const {
    if (shot.notes != notes || shot.tasks != tasks) return false;
    std::multiset<std::string> others;
    for (const auto& [id, value] : shot.facts) {
      if (!facts.contains(id))
        others.insert(value);
      else if (facts.at(id) != value)
        return false;
    }
    return others == dispute_copies && shot.facts.size() == facts.size() + dispute_copies.size();
  }
  std::string describe() const {
    Snapshot shot{notes, tasks, facts};
    std::string text = shot.describe();
    for (const auto& copy : dispute_copies) text += "  fact (dispute copy) = " + copy + "\n";
    return text;
  }
};

Snapshot snapshot(const Installation& inst) {
  Snapshot shot;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(inst.vault() / "notes", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec) || name.find(".conflict") != std::string::npos) continue;
    shot.notes[fs::relative(it->path(), inst.vault()).string()] = test_support::read_file(it->path());
  }
  auto env = inst.key_env();
  shot.tasks = query(inst.db(), "SELECT id, title || ' / ' || COALESCE(description, '') FROM tasks");
  shot.facts = query(inst.db(), "SELECT id, statement || ' / ' || status FROM facts");
  return shot;
}

// Waits, polling, until both installations agree and show `expected`; false
// with what each showed last in `why` when the time runs out.
bool converge(const Installation& a, const Installation& b, const Expected& expected, std::string& why) {
  const auto begun = std::chrono::steady_clock::now();
  Snapshot seen_a, seen_b;
  while (std::chrono::steady_clock::now() < begun + kRoundLimit) {
    seen_a = snapshot(a);
    seen_b = snapshot(b);
    if (seen_a == seen_b && expected.seen_in(seen_a)) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      std::printf("[ converged ] in %.1f s\n", took.count() / 1000.0);
      return true;
    }
    std::this_thread::sleep_for(250ms);
  }
  why = "expected:\n" + expected.describe() + "a:\n" + seen_a.describe() + "b:\n" + seen_b.describe() + a.logs() +
        b.logs();
  return false;
}

std::uint64_t counter(netns_lab::Lab& lab, const std::string& ns, const std::string& name) {
  const std::string text = lab.in(ns, {netns_lab::find_tool("nft"), "list", "counter", "inet", "ra_lab", name}).output;
  std::smatch m;
  return std::regex_search(text, m, std::regex(R"(packets (\d+))")) ? std::stoull(m[1].str()) : 0;
}

// The conflict copies of files anywhere in the vault (task conflict files,
// which the task merge writes beside the task mirrors, left out).
std::vector<std::string> conflict_copies(const Installation& inst) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(inst.vault(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".conflict") != std::string::npos &&
        !fs::relative(it->path(), inst.vault()).string().starts_with("tasks/"))
      found.push_back(fs::relative(it->path(), inst.vault()).string());
  return found;
}

// Files the blob store holds as fetched copies or unfinished downloads.
std::vector<std::string> held_blobs(const Installation& inst) {
  std::vector<std::string> found;
  for (const char* sub : {"data", "partial"}) {
    std::error_code ec;
    for (fs::directory_iterator it(inst.blobs() / sub, ec), end; !ec && it != end; it.increment(ec))
      found.push_back(std::string(sub) + "/" + it->path().filename().string());
  }
  return found;
}

// Waits until `ready` holds, polling; false when `limit` runs out.
bool within(std::chrono::seconds limit, const std::function<bool()>& ready) {
  const auto begun = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < begun + limit) {
    if (ready()) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      std::printf("[ arrived   ] in %.1f s\n", took.count() / 1000.0);
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string task_text(const Installation& inst, const std::string& id) {
  auto env = inst.key_env();
  const auto rows = query(inst.db(), "SELECT id, title || ' / ' || COALESCE(description, '') || ' @ ' || updated_at "
                                     "FROM tasks WHERE id = '" + id + "'");
  return rows.contains(id) ? rows.at(id) : "";
}

TEST(TwoInstallations, PairThroughTheCodeFileConvergeAndKeepSyncingThroughTheRelayWhenTheDirectPathIsCut) {
  netns_lab::Lab lab({"a", "b", "relay"});
  if (!lab.error().empty()) GTEST_SKIP() << "two-installation test needs network namespaces: " << lab.error();
  const std::string nft = netns_lab::find_tool("nft");
  ASSERT_FALSE(nft.empty()) << "nftables is not installed (scripts/install-deps installs it)";

  // The network: the direct pair, one link from each side to the relay's
  // namespace, the relay's address reached over those links only.
  ASSERT_EQ(link_two_and_relay(lab), "");
  // Counts the sync traffic on the direct pair; the drop rules come later.
  const auto rules = lab.in("a", {nft, "-f", "-"}, R"(table inet ra_lab {
  counter direct_seen {}
  counter direct_dropped {}
  chain in { type filter hook input priority 0; iifname "to-b" meta l4proto udp counter name "direct_seen"; }
  chain out { type filter hook output priority 0; oifname "to-b" meta l4proto udp counter name "direct_seen"; }
})");
  ASSERT_EQ(rules.status, 0) << rules.output;

  test_support::TempDir scratch;
  e2e::Program relay(lab.ip(), scratch.path(),
                     lab.exec_argv("relay", {std::string(RA_BINARY_DIR) + "/rodazavur-relay", "10.39.9.9", "3340"}),
                     {});
  ASSERT_TRUE(relay.wait_for_output("relay listening on ", 30s)) << relay.out() << relay.err();

  Installation a{"a", scratch.path() / "a", 3101};
  // b keeps its database in its vault under a name of its own, as the
  // README's example does: it must never be listed, read or sent.
  Installation b{"b", scratch.path() / "b", 3102, "engine.db"};
  ASSERT_NO_FATAL_FAILURE(prepare(a));
  ASSERT_NO_FATAL_FAILURE(prepare(b));
  // A headless service cannot open a pairing window: `a` keeps `b` from an
  // earlier pairing and takes b's pairing through the code file as a
  // reconnection, learning b's addresses from it.
  {
    auto env = a.key_env();
    ASSERT_TRUE(db::upsert_paired_device(a.db(), b.device_id, std::string("laptop"), std::nullopt, std::nullopt).ok());
  }

  ASSERT_NO_FATAL_FAILURE(start(lab, a, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));
  const std::uint16_t a_port = endpoint_port(lab, "a");
  ASSERT_NE(a_port, 0);
  const fs::path code_file = b.root / "pairing-code.txt";
  std::vector<device_sync::transport::SocketAddr> a_addrs;
  for (const char* addr : {"10.39.1.1", "10.39.2.1"})
    a_addrs.push_back(*device_sync::transport::parse_socket_addr(std::string(addr) + ":" + std::to_string(a_port)));
  test_support::write_file(
      code_file, device_sync::pairing::format_pairing_code(a.device_id, kRelayUrl, std::string(32, '7'), a_addrs));
  ASSERT_NO_FATAL_FAILURE(start(lab, b, {{"VELLUMARK_SERVICE_PAIR_CODE_FILE", code_file.string()}}));
  ASSERT_TRUE(b.service->wait_for_output("[Vellumark] --service: paired (", 30s)) << b.logs() << a.logs();
  ASSERT_TRUE(a.service->wait_for_output(
      "device-sync inbound pairing handshake complete: " + b.device_id + " (reconnected)", 10s))
      << a.logs();
  {
    auto env = b.key_env();
    EXPECT_TRUE(db::is_device_paired(b.db(), a.device_id).value_or(false));
  }
  {
    auto env = a.key_env();
    const auto hints = db::get_paired_device_addr(a.db(), b.device_id);
    ASSERT_TRUE(hints.ok() && hints->has_value());
    EXPECT_EQ((*hints)->relay_url, std::optional<std::string>(kRelayUrl));
    EXPECT_NE((*hints)->direct_addresses.value_or("").find("10.39.1.2:"), std::string::npos);
  }

  // Round 1: each side writes a note, a task and a fact of its own.
  Expected expected;
  const std::string task_a =
      call_tool(lab, a, "create_task", {{"title", "Plan the garden"}, {"description", "by a"}}).value("id", "");
  const std::string task_b =
      call_tool(lab, b, "create_task", {{"title", "Book the dentist"}, {"description", "by b"}}).value("id", "");
  auto propose = [&](const Installation& inst, const std::string& statement) {
    const Json fact = call_tool(lab, inst, "propose_fact",
                                {{"domain", "personal"},
                                 {"kind", "preference"},
                                 {"statement", statement},
                                 {"sources", Json::array({{{"file", "stated by user in chat"}}})}});
    return fact.contains("fact") ? fact["fact"].value("id", "") : std::string();
  };
  const std::string fact_a = propose(a, "Drinks tea in the morning");
  const std::string fact_b = propose(b, "Allergic to cats");
  ASSERT_FALSE(task_a.empty() || task_b.empty() || fact_a.empty() || fact_b.empty());
  write_note(a, "garden.md", "Tomatoes by the south wall.\n");
  write_note(b, "dentist.md", "Dr. Lind, Tuesdays.\n");
  expected.notes = {{"notes/garden.md", "Tomatoes by the south wall.\n"},
                    {"notes/dentist.md", "Dr. Lind, Tuesdays.\n"}};
  expected.tasks = {{task_a, "Plan the garden / by a"}, {task_b, "Book the dentist / by b"}};
  expected.facts = {{fact_a, "Drinks tea in the morning / inferred"}, {fact_b, "Allergic to cats / inferred"}};
  std::string why;
  ASSERT_TRUE(converge(a, b, expected, why)) << "round 1 (new on both sides)\n" << why;

  // Round 2: each side edits what the other one wrote.
  call_tool(lab, a, "update_task",
            {{"task_id", task_b}, {"title", "Book the dentist for May"}, {"description", "by a"}});
  call_tool(lab, b, "update_task", {{"task_id", task_a}, {"title", "Plan the garden beds"}, {"description", "by b"}});
  auto confirm = [](const Installation& inst, const std::string& id, const std::string& statement) {
    auto env = inst.key_env();
    auto done = db::facts::confirm_fact(inst.db(), id, {{"statement", statement}}, db::facts::kDesktopReviewer);
    EXPECT_TRUE(done.ok()) << done.error().display();
  };
  confirm(a, fact_b, "Allergic to cats and dogs");
  confirm(b, fact_a, "Drinks green tea in the morning");
  write_note(a, "dentist.md", "Dr. Lind, Tuesdays and Thursdays.\n");
  write_note(b, "garden.md", "Tomatoes and beans by the south wall.\n");
  expected.notes = {{"notes/garden.md", "Tomatoes and beans by the south wall.\n"},
                    {"notes/dentist.md", "Dr. Lind, Tuesdays and Thursdays.\n"}};
  expected.tasks = {{task_a, "Plan the garden beds / by b"}, {task_b, "Book the dentist for May / by a"}};
  expected.facts = {{fact_a, "Drinks green tea in the morning / user_confirmed"},
                    {fact_b, "Allergic to cats and dogs / user_confirmed"}};
  expected.dispute_copies = {"Drinks tea in the morning / inferred", "Allergic to cats / inferred"};
  ASSERT_TRUE(converge(a, b, expected, why)) << "round 2 (edits of the other side's items)\n" << why;
  EXPECT_GT(counter(lab, "a", "direct_seen"), 0u) << "the first rounds went over the direct pair";
  // Edits made on one side only since the last pass replace the other side's
  // copy: no conflict copy anywhere.
  EXPECT_EQ(conflict_copies(a), std::vector<std::string>{});
  EXPECT_EQ(conflict_copies(b), std::vector<std::string>{});

  // Round 2b: one-sided changes arrive within seconds, not at the next full
  // pass, and leave no conflict copy.
  {
    const std::string task_c =
        call_tool(lab, a, "create_task", {{"title", "Water the plants"}, {"description", "by a"}}).value("id", "");
    ASSERT_FALSE(task_c.empty());
    write_note(a, "garden.md", "Tomatoes, beans and peas by the south wall.\n");
    write_note(b, "shopping.md", "Seeds, compost.\n");
    expected.notes["notes/garden.md"] = "Tomatoes, beans and peas by the south wall.\n";
    expected.notes["notes/shopping.md"] = "Seeds, compost.\n";
    expected.tasks[task_c] = "Water the plants / by a";
    ASSERT_TRUE(within(20s, [&] {
      const Snapshot sa = snapshot(a), sb = snapshot(b);
      return sa == sb && expected.seen_in(sa);
    })) << "one-sided changes took longer than 20 s\n"
        << "a:\n" << snapshot(a).describe() << "b:\n" << snapshot(b).describe() << a.logs() << b.logs();
    EXPECT_EQ(conflict_copies(a), std::vector<std::string>{});
    EXPECT_EQ(conflict_copies(b), std::vector<std::string>{});
  }

  // Round 2c: both computers edit one task within the same second; the
  // versions alone pick the winner, the same one on both, and only the
  // computer whose edit lost keeps it, as a task conflict file named with
  // its own id.
  {
    std::string text_a, text_b;
    bool same_second = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      call_tool(lab, a, "update_task", {{"task_id", task_b}, {"title", "Dentist: a's idea"}, {"description", "by a"}});
      call_tool(lab, b, "update_task", {{"task_id", task_b}, {"title", "Dentist: b's idea"}, {"description", "by b"}});
      text_a = task_text(a, task_b);
      text_b = task_text(b, task_b);
      const auto stamp = [](const std::string& text) { return text.substr(text.rfind(" @ ") + 3); };
      if (stamp(text_a) == stamp(text_b)) {
        same_second = true;
        break;
      }
    }
    const std::string by_a = "Dentist: a's idea / by a", by_b = "Dentist: b's idea / by b";
    std::string settled;
    ASSERT_TRUE(within(kRoundLimit, [&] {
      const auto ta = snapshot(a).tasks, tb = snapshot(b).tasks;
      if (!ta.contains(task_b) || !tb.contains(task_b) || ta.at(task_b) != tb.at(task_b)) return false;
      settled = ta.at(task_b);
      return settled == by_a || settled == by_b;
    })) << "round 2c (same-second task edits)\n"
        << "a: " << text_a << "\nb: " << text_b << "\n" << a.logs() << b.logs();
    expected.tasks[task_b] = settled;
    ASSERT_TRUE(converge(a, b, expected, why)) << "round 2c (same-second task edits)\n" << why;
    if (same_second) {
      const Installation& loser = settled == by_a ? b : a;
      const Installation& winner = settled == by_a ? a : b;
      const auto task_conflicts = [](const Installation& inst) {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::directory_iterator it(inst.vault() / "tasks", ec), end; !ec && it != end; it.increment(ec))
          if (const std::string name = it->path().filename().string();
              name.find(".conflict-") != std::string::npos && name.find("entist") != std::string::npos)
            found.push_back(name);
        return found;
      };
      const auto kept = task_conflicts(loser);
      ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(kept);
      EXPECT_NE(kept[0].find(".conflict-" + loser.device_id.substr(0, 10)), std::string::npos) << kept[0];
      EXPECT_EQ(task_conflicts(winner), std::vector<std::string>{});
    }
  }

  // Round 2d: a received file is kept once (in the vault, not also in the
  // blob store), and once deleted on its side nothing of it stays behind.
  {
    const std::string content(300'000, 'p');
    test_support::write_file(a.vault() / "photos" / "trip.bin", content);
    ASSERT_TRUE(within(20s, [&] { return fs::exists(b.vault() / "photos" / "trip.bin"); })) << b.logs();
    ASSERT_TRUE(within(20s, [&] { return test_support::read_file(b.vault() / "photos" / "trip.bin") == content; }));
    EXPECT_TRUE(within(20s, [&] { return held_blobs(b).empty(); })) << testing::PrintToString(held_blobs(b));
    fs::remove(a.vault() / "photos" / "trip.bin");
    ASSERT_TRUE(within(20s, [&] { return !fs::exists(b.vault() / "photos" / "trip.bin"); })) << b.logs();
    // One more change makes one more pass on b, after which nothing of the
    // deleted file is held.
    write_note(a, "after-delete.md", "One more pass.\n");
    expected.notes["notes/after-delete.md"] = "One more pass.\n";
    ASSERT_TRUE(converge(a, b, expected, why)) << "round 2d\n" << why;
    EXPECT_EQ(held_blobs(b), std::vector<std::string>{});
    EXPECT_EQ(held_blobs(a), std::vector<std::string>{});
    for (const auto* inst : {&a, &b}) {
      const std::string index = test_support::read_file(inst->blobs() / "blobs.db");
      EXPECT_FALSE(index.starts_with("SQLite format 3")) << inst->ns << ": the blob index is plain SQLite";
    }
  }

  // Round 2e: a file over the size limit is reported as skipped with the
  // limit (sparse: nothing is written), not silently left out.
  {
    const fs::path huge = a.vault() / "films" / "huge.bin";
    fs::create_directories(huge.parent_path());
    test_support::write_file(huge, "");
    fs::resize_file(huge, 524'288'000 + 1);
    write_note(b, "nudge.md", "Makes a pull from b.\n");
    expected.notes["notes/nudge.md"] = "Makes a pull from b.\n";
    ASSERT_TRUE(converge(a, b, expected, why)) << "round 2e\n" << why;
    std::string report;
    EXPECT_TRUE(within(30s, [&] {
      report = call_tool(lab, a, "get_sync_status", Json::object()).dump();
      return report.find("films/huge.bin") != std::string::npos;
    })) << report;
    EXPECT_NE(report.find("\"size_limit\":524288000"), std::string::npos) << report;
    EXPECT_FALSE(fs::exists(b.vault() / "films" / "huge.bin"));
  }

  // b's database lives in its vault: none of it reached a, and b kept it.
  for (const char* name : {"engine.db", "engine.db-wal", "engine.db-shm", "engine.db.conflict"})
    EXPECT_FALSE(fs::exists(a.vault() / name)) << name << " was sent to the other computer";
  {
    auto env = b.key_env();
    const auto rows = query(b.db(), "SELECT relative_path, content_hash FROM sync_manifest WHERE relative_path LIKE 'engine.db%'");
    EXPECT_TRUE(rows.empty()) << rows.begin()->first;
  }

  // Round 3: the direct pair is cut both ways; only the relay is left.
  for (const char* rule : {R"(add rule inet ra_lab in iifname "to-b" counter name "direct_dropped" drop)",
                           R"(add rule inet ra_lab out oifname "to-b" counter name "direct_dropped" drop)"}) {
    const auto added = lab.in("a", {nft, "-f", "-"}, std::string(rule) + "\n");
    ASSERT_EQ(added.status, 0) << added.output;
  }
  // A pass that was under way on the direct pair fails with it; changes
  // stamped in a later second than its start make the next pass due (the
  // scheduler compares whole seconds).
  std::this_thread::sleep_for(2s);
  call_tool(lab, a, "update_task",
            {{"task_id", task_a}, {"title", "Plan the garden beds in April"}, {"description", "by a"}});
  const std::string fact_b2 = propose(b, "Runs on Sundays");
  ASSERT_FALSE(fact_b2.empty());
  write_note(a, "relay-a.md", "Written while the direct path was cut.\n");
  write_note(b, "dentist.md", "Dr. Lind, Thursdays only.\n");
  expected.notes["notes/relay-a.md"] = "Written while the direct path was cut.\n";
  expected.notes["notes/dentist.md"] = "Dr. Lind, Thursdays only.\n";
  expected.tasks[task_a] = "Plan the garden beds in April / by a";
  expected.facts[fact_b2] = "Runs on Sundays / inferred";
  ASSERT_TRUE(converge(a, b, expected, why)) << "round 3 (through the relay)\n" << why;
  EXPECT_GT(counter(lab, "a", "direct_dropped"), 0u) << "the direct pair was tried and cut";

  // Under the sanitizers a report in a service does not stop it by itself.
  for (const std::string& err : {a.service->err(), b.service->err(), relay.err()})
    for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
}

// The partial downloads a device's blob store holds: name -> size.
std::map<std::string, std::uintmax_t> partial_downloads(const Installation& inst) {
  std::map<std::string, std::uintmax_t> found;
  std::error_code ec;
  for (fs::directory_iterator it(inst.blobs() / "partial", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) found[it->path().filename().string()] = size;
  }
  return found;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The relay of a three-installation lab, listening, and the three
// installations prepared.
struct ThreeLab {
  std::unique_ptr<e2e::Program> relay;
  Installation a, b, c;
  explicit ThreeLab(netns_lab::Lab& lab, const fs::path& scratch)
      : a{"a", scratch / "a", 3101}, b{"b", scratch / "b", 3102}, c{"c", scratch / "c", 3103} {
    relay = std::make_unique<e2e::Program>(
        lab.ip(), scratch,
        lab.exec_argv("relay", {std::string(RA_BINARY_DIR) + "/rodazavur-relay", "10.39.9.9", "3340"}),
        std::map<std::string, std::string>{});
  }
  void prepare_all() {
    ASSERT_TRUE(relay->wait_for_output("relay listening on ", 30s)) << relay->out() << relay->err();
    for (auto* inst : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(prepare(*inst));
  }
};

// A large file: 48 MiB, one marked byte every 4 KiB.
std::string film_bytes(int mark) {
  std::string film(48u << 20, '\0');
  for (std::size_t pos = 0; pos < film.size(); pos += 4096) film[pos] = static_cast<char>(pos / 4096 + mark);
  return film;
}

// A third computer: b is paired with a and with c, and its scheduler pulls
// from them one after the other. A large file on c is half received when
// c drops off the network (a laptop closed on a slow link); b's next pass
// over a must not throw the half away, and once c is back the download
// resumes and the file arrives.
//
//        a: 10.39.1.1 ---- 10.39.1.2 :b: 10.39.4.2 ---- 10.39.4.1 :c
//   each also on a link of its own to the relay's namespace (10.39.9.9)
TEST(ThreeInstallations, AFileHalfReceivedFromOneComputerSurvivesThePassOverAnother) {
  netns_lab::Lab lab({"a", "b", "c", "relay"});
  if (!lab.error().empty()) GTEST_SKIP() << "three-installation test needs network namespaces: " << lab.error();
  const std::string nft = netns_lab::find_tool("nft");
  ASSERT_FALSE(nft.empty()) << "nftables is not installed (scripts/install-deps installs it)";
  for (const auto& problem : {lab.link("a", "to-b", "10.39.1.1/24", "b", "to-a", "10.39.1.2/24"),
                              lab.link("c", "to-b", "10.39.4.1/24", "b", "to-c", "10.39.4.2/24")})
    ASSERT_EQ(problem, "");
  ASSERT_EQ(join_relay(lab, {{"a", 2}, {"b", 3}, {"c", 5}}), "");
  // c's link to b is slow, so that its large file takes a while.
  const auto slow = lab.in("c", {nft, "-f", "-"}, R"(table inet ra_slow {
  chain out { type filter hook output priority 0; oifname "to-b" limit rate over 2 mbytes/second burst 256 kbytes drop; }
})");
  ASSERT_EQ(slow.status, 0) << slow.output;

  test_support::TempDir scratch;
  ThreeLab three(lab, scratch.path());
  ASSERT_NO_FATAL_FAILURE(three.prepare_all());
  Installation &a = three.a, &b = three.b, &c = three.c;
  e2e::Program& relay = *three.relay;
  const std::string film = film_bytes(0);
  test_support::write_file(c.vault() / "media" / "film.bin", film);
  write_note(a, "from-a.md", "Written on a.\n");
  for (auto* inst : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(start(lab, *inst, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));

  // Paired as by an earlier pairing: b with both, each of them with b.
  ASSERT_NO_FATAL_FAILURE(pair_directly(lab, b, a, "10.39.1.1"));
  ASSERT_NO_FATAL_FAILURE(pair_directly(lab, b, c, "10.39.4.1"));
  ASSERT_NO_FATAL_FAILURE(pair_directly(lab, a, b, "10.39.1.2"));
  ASSERT_NO_FATAL_FAILURE(pair_directly(lab, c, b, "10.39.4.2"));

  // c drops off the network once b holds part of its file.
  std::uintmax_t held = 0;
  ASSERT_TRUE(within(kRoundLimit, [&] {
    for (const auto& [name, size] : partial_downloads(b)) held = std::max(held, size);
    return held > (4u << 20);
  })) << b.logs() << c.logs();
  const auto cut = lab.in("c", {nft, "-f", "-"}, R"(table inet ra_cut {
  chain in { type filter hook input priority 0; iifname { "to-b", "to-relay" } drop; }
  chain out { type filter hook output priority 0; oifname { "to-b", "to-relay" } drop; }
})");
  ASSERT_EQ(cut.status, 0) << cut.output;
  const auto partial_then = partial_downloads(b);
  ASSERT_EQ(partial_then.size(), 1u);
  const std::string partial_name = partial_then.begin()->first;

  // b's pass goes on to a (after the transfer from c has timed out): a's
  // note arrives, and the half of c's file stays.
  const std::string pass_over_a = "device-sync with " + a.device_id + ":";
  const std::size_t passes_before = count_of(b.service->out(), pass_over_a);
  ASSERT_TRUE(within(120s, [&] {
    return count_of(b.service->out(), pass_over_a) > passes_before && fs::exists(b.vault() / "notes" / "from-a.md");
  })) << b.logs();
  std::this_thread::sleep_for(2s);  // the pass's clean-up comes right after its summary line
  const auto partial_after = partial_downloads(b);
  ASSERT_TRUE(partial_after.contains(partial_name))
      << "b's pass over a removed the half-received file from c\n" << b.logs();
  EXPECT_GE(partial_after.at(partial_name), held);

  // c is back, on a fast link: the download resumes and the file arrives.
  for (const char* table : {"ra_cut", "ra_slow"})
    ASSERT_EQ(lab.in("c", {nft, "delete", "table", "inet", table}).status, 0);
  write_note(c, "back.md", "c is back.\n");
  ASSERT_TRUE(within(120s, [&] {
    std::error_code ec;
    return fs::file_size(b.vault() / "media" / "film.bin", ec) == film.size() && !ec;
  })) << b.logs() << c.logs();
  EXPECT_EQ(test_support::read_file(b.vault() / "media" / "film.bin"), film);

  for (const std::string& err : {a.service->err(), b.service->err(), c.service->err(), relay.err()})
    for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
}

// Three computers, each paired with both others; a task made on a is
// edited through update_task on b and on c within the same second, once
// in each order. Every computer ends with the same version, whichever it
// pulled first; only the computer whose edit lost keeps it, once, as a task
// conflict file named with its own id, and a, which edited nothing, none.
//
// The third computer may still serve the version of the round before, which
// the winner held itself before its edit: that is no edit made there, and
// leaves no conflict file. The second editor is off the network while the two
// edit, so that its edit is not made on top of the first one (which would be
// no conflict at all).
//
//        a: 10.39.1.1 ---- 10.39.1.2 :b: 10.39.4.2 ---- 10.39.4.1 :c
//           10.39.6.1 ------------------------------------ 10.39.6.2
//   each also on a link of its own to the relay's namespace (10.39.9.9)
TEST(ThreeInstallations, ASameSecondTaskEditOnTwoEndsTheSameOnAllThreeWithOneConflictFileOnTheLoser) {
  netns_lab::Lab lab({"a", "b", "c", "relay"});
  if (!lab.error().empty()) GTEST_SKIP() << "three-installation test needs network namespaces: " << lab.error();
  const std::string nft = netns_lab::find_tool("nft");
  ASSERT_FALSE(nft.empty()) << "nftables is not installed (scripts/install-deps installs it)";
  for (const auto& problem : {lab.link("a", "to-b", "10.39.1.1/24", "b", "to-a", "10.39.1.2/24"),
                              lab.link("c", "to-b", "10.39.4.1/24", "b", "to-c", "10.39.4.2/24"),
                              lab.link("a", "to-c", "10.39.6.1/24", "c", "to-a", "10.39.6.2/24")})
    ASSERT_EQ(problem, "");
  ASSERT_EQ(join_relay(lab, {{"a", 2}, {"b", 3}, {"c", 5}}), "");
  test_support::TempDir scratch;
  ThreeLab three(lab, scratch.path());
  ASSERT_NO_FATAL_FAILURE(three.prepare_all());
  Installation &a = three.a, &b = three.b, &c = three.c;
  e2e::Program& relay = *three.relay;
  for (auto* inst : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(start(lab, *inst, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));
  for (const auto& [from, to, ip] : {std::tuple{&a, &b, "10.39.1.2"}, {&a, &c, "10.39.6.2"}, {&b, &a, "10.39.1.1"},
                                     {&b, &c, "10.39.4.1"}, {&c, &a, "10.39.6.1"}, {&c, &b, "10.39.4.2"}})
    ASSERT_NO_FATAL_FAILURE(pair_directly(lab, *from, *to, ip));

  const std::string task =
      call_tool(lab, a, "create_task", {{"title", "Harbour visit"}, {"description", "by a"}}).value("id", "");
  ASSERT_FALSE(task.empty());
  const auto all_hold = [&](const std::function<bool(const std::string&)>& right) {
    std::string first;
    for (const auto* inst : {&a, &b, &c}) {
      const auto tasks = snapshot(*inst).tasks;
      if (!tasks.contains(task) || !right(tasks.at(task))) return false;
      if (first.empty()) first = tasks.at(task);
      if (tasks.at(task) != first) return false;
    }
    return true;
  };
  ASSERT_TRUE(within(kRoundLimit, [&] { return all_hold([](const std::string&) { return true; }); }))
      << a.logs() << b.logs() << c.logs();
  // The task conflict files of the task on one computer.
  const auto task_conflicts = [](const Installation& inst) {
    std::set<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(inst.vault() / "tasks", ec), end; !ec && it != end; it.increment(ec))
      if (const std::string name = it->path().filename().string();
          name.find(".conflict-") != std::string::npos && name.find("arbour") != std::string::npos)
        found.insert(name);
    return found;
  };

  for (const auto& [first, second] : {std::pair{&b, &c}, {&c, &b}}) {
    SCOPED_TRACE(first->ns + " edited first");
    const std::string by_first = "Harbour: " + first->ns + "'s plan / by " + first->ns + " after " + second->ns;
    const std::string by_second = "Harbour: " + second->ns + "'s plan / by " + second->ns + " after " + first->ns;
    std::map<const Installation*, std::set<std::string>> before;
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
      // An attempt whose edits fell into two seconds is a conflict of its
      // own: it settles, and its files are left out, before the next.
      if (attempt > 0) {
        ASSERT_TRUE(within(kRoundLimit, [&] {
          return all_hold([&](const std::string& text) { return text == by_first || text == by_second; });
        })) << a.logs() << b.logs() << c.logs();
        std::this_thread::sleep_for(3s);
      }
      for (const auto* inst : {&a, &b, &c}) before[inst] = task_conflicts(*inst);
      const auto edit = [&](const Installation& inst, const std::string& text) {
        const auto cut = text.find(" / ");
        call_tool(lab, inst, "update_task",
                  {{"task_id", task}, {"title", text.substr(0, cut)}, {"description", text.substr(cut + 3)}});
      };
      // Only its own loopback (where its tools are called) stays open.
      const auto held_off = lab.in(second->ns, {nft, "-f", "-"}, R"(table inet ra_hold {
  chain in { type filter hook input priority 0; iifname != "lo" drop; }
  chain out { type filter hook output priority 0; oifname != "lo" drop; }
})");
      ASSERT_EQ(held_off.status, 0) << held_off.output;
      // Both edits early in one second, so that they share it.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::this_thread::sleep_for(std::chrono::seconds(1) - (now % std::chrono::seconds(1)));
      edit(*first, by_first);
      edit(*second, by_second);
      ASSERT_EQ(lab.in(second->ns, {nft, "delete", "table", "inet", "ra_hold"}).status, 0);
      const auto stamp = [&](const Installation& inst) {
        const std::string text = task_text(inst, task);
        return text.substr(text.rfind(" @ ") + 3);
      };
      same_second = stamp(*first) == stamp(*second);
    }
    std::string settled;
    ASSERT_TRUE(within(kRoundLimit, [&] {
      return all_hold([&](const std::string& text) {
        settled = text;
        return text == by_first || text == by_second;
      });
    })) << a.logs() << b.logs() << c.logs();
    if (!same_second) continue;  // a slow machine: the later edit simply wins
    const Installation& loser = settled == by_first ? *second : *first;
    std::printf("[ same second ] %s's edit lost\n", loser.ns.c_str());
    std::set<std::string> kept;
    ASSERT_TRUE(within(30s, [&] {
      kept.clear();
      for (const auto& name : task_conflicts(loser))
        if (!before[&loser].contains(name)) kept.insert(name);
      return !kept.empty();
    })) << "no conflict file on " << loser.ns << "\n" << loser.logs();
    std::this_thread::sleep_for(3s);  // a pass still under way would show a second copy by now
    kept.clear();
    for (const auto& name : task_conflicts(loser))
      if (!before[&loser].contains(name)) kept.insert(name);
    ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(kept);
    EXPECT_NE(kept.begin()->find(".conflict-" + loser.device_id.substr(0, 10)), std::string::npos) << *kept.begin();
    const std::string copy = test_support::read_file(loser.vault() / "tasks" / *kept.begin());
    EXPECT_NE(copy.find(loser.ns + "'s plan"), std::string::npos) << copy;
    for (const auto* inst : {&a, &b, &c})
      if (inst != &loser) {
        EXPECT_EQ(task_conflicts(*inst), before[inst]) << inst->ns << " kept a conflict file";
      }
  }

  for (const std::string& err : {a.service->err(), b.service->err(), c.service->err(), relay.err()})
    for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
}

// A computer holding part of a large file from an earlier, cut download
// resumes it from whichever of the two others holding the whole file sends
// first: a, first in its pass order, is on a slow link (2 Mbit/s), b on a
// fast one. Next to nothing of the file comes over a's link.
//
//        a: 10.39.6.1 ---- 10.39.6.2 :c: 10.39.4.1 ---- 10.39.4.2 :b
//   each also on a link of its own to the relay's namespace (10.39.9.9)
TEST(ThreeInstallations, AResumedDownloadComesOverTheFastLinkNotFromTheFirstInPassOrder) {
  netns_lab::Lab lab({"a", "b", "c", "relay"});
  if (!lab.error().empty()) GTEST_SKIP() << "three-installation test needs network namespaces: " << lab.error();
  const std::string nft = netns_lab::find_tool("nft");
  ASSERT_FALSE(nft.empty()) << "nftables is not installed (scripts/install-deps installs it)";
  for (const auto& problem : {lab.link("a", "to-c", "10.39.6.1/24", "c", "to-a", "10.39.6.2/24"),
                              lab.link("c", "to-b", "10.39.4.1/24", "b", "to-c", "10.39.4.2/24")})
    ASSERT_EQ(problem, "");
  ASSERT_EQ(join_relay(lab, {{"a", 2}, {"b", 3}, {"c", 5}}), "");
  // What a sends to c passes at 2 Mbit/s and is counted.
  const auto slow = lab.in("a", {nft, "-f", "-"}, R"(table inet ra_slow {
  counter to_c { }
  chain out {
    type filter hook output priority 0;
    oifname "to-c" limit rate over 250 kbytes/second burst 64 kbytes drop
    oifname "to-c" counter name "to_c"
  }
})");
  ASSERT_EQ(slow.status, 0) << slow.output;

  test_support::TempDir scratch;
  ThreeLab three(lab, scratch.path());
  ASSERT_NO_FATAL_FAILURE(three.prepare_all());
  Installation &a = three.a, &b = three.b, &c = three.c;
  e2e::Program& relay = *three.relay;
  const std::string film = film_bytes(7);
  for (const auto* inst : {&a, &b}) test_support::write_file(inst->vault() / "media" / "film.bin", film);
  // c's earlier download was cut after 4 MiB.
  test_support::write_file(c.blobs() / "partial" / (device_sync::blobs::hash_bytes(film).to_hex() + ".part"),
                           film.substr(0, 4u << 20));
  for (auto* inst : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(start(lab, *inst, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));
  for (const auto& [from, to, ip] : {std::tuple{&a, &c, "10.39.6.2"}, {&b, &c, "10.39.4.1"}, {&c, &b, "10.39.4.2"},
                                     {&c, &a, "10.39.6.1"}})
    ASSERT_NO_FATAL_FAILURE(pair_directly(lab, *from, *to, ip));
  {
    // c pulls from the newest pairing first: a.
    auto env = c.key_env();
    auto conn = db::crypto::open_encrypted(c.db()).value();
    ASSERT_TRUE(conn.execute("UPDATE paired_devices SET paired_at = datetime('now', '-1 hour') WHERE device_id = ?",
                             b.device_id)
                    .ok());
  }

  ASSERT_TRUE(within(240s, [&] {
    std::error_code ec;
    return fs::file_size(c.vault() / "media" / "film.bin", ec) == film.size() && !ec;
  })) << c.logs();
  EXPECT_EQ(test_support::read_file(c.vault() / "media" / "film.bin"), film);
  std::istringstream said(c.service->out());
  for (std::string line; std::getline(said, line);)
    if (line.find("resuming blob") != std::string::npos) std::printf("%s\n", line.c_str());
  const std::string counted = lab.in("a", {nft, "list", "counter", "inet", "ra_slow", "to_c"}).output;
  std::smatch bytes;
  ASSERT_TRUE(std::regex_search(counted, bytes, std::regex(R"(bytes (\d+))"))) << counted;
  EXPECT_LT(std::stoull(bytes[1].str()), 8ull << 20) << "the file came over a's slow link\n" << c.logs();

  for (const std::string& err : {a.service->err(), b.service->err(), c.service->err(), relay.err()})
    for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
}

}  // namespace
