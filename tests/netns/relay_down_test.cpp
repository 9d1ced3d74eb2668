// Two installations that reach each other directly, with a relay configured
// that is down: sync starts at once on the direct path and a note arrives
// within the first passes; with the relay up and the direct path cut, sync
// goes through the relay; then a trip away: both stopped, the relay gone,
// every stored time set back two days, both started again with the direct
// path still cut (the dials fail) and then restored. Neither side may forget
// the address that last answered directly, and the next note arrives; and
// after another trip, with the direct path up, both find each other within
// 30 s of the start.
//
//        a: 10.39.1.1 ---- direct ---- 10.39.1.2 :b
//           10.39.2.1                  10.39.3.1
//               \                        /
//             10.39.2.2  relay ns   10.39.3.2
//                   relay on 10.39.9.9:3340 (started and stopped by the test)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "installation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace netns_install;

bool within(std::chrono::seconds limit, const std::function<bool()>& ready, const char* what) {
  const auto begun = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < begun + limit) {
    if (ready()) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      std::printf("[ %-24s ] in %.1f s\n", what, took.count() / 1000.0);
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

bool holds_note(const Installation& inst, const std::string& name, const std::string& text) {
  std::error_code ec;
  const fs::path path = inst.vault() / "notes" / name;
  return fs::exists(path, ec) && test_support::read_file(path) == text;
}

std::string stored_addresses(const Installation& inst, const Installation& other) {
  auto env = inst.key_env();
  const auto hints = db::get_paired_device_addr(inst.db(), other.device_id);
  if (!hints.ok() || !hints->has_value()) return "(not paired)";
  return (*hints)->direct_addresses.value_or("NULL");
}

// A stop that says nothing but ends the program (a laptop closed).
void stop(Installation& inst) {
  inst.service->stop();
  inst.service.reset();
}

TEST(RelayDown, SyncStartsOnTheDirectPathAndTheLastDirectAddressOutlivesATripWithTheRelayGone) {
  netns_lab::Lab lab({"a", "b", "relay"});
  if (!lab.error().empty()) GTEST_SKIP() << "the relay-down test needs network namespaces: " << lab.error();
  const std::string nft = netns_lab::find_tool("nft");
  ASSERT_FALSE(nft.empty()) << "nftables is not installed (scripts/install-deps installs it)";
  ASSERT_EQ(link_two_and_relay(lab), "");
  const auto cut_direct = [&](bool cut) {
    if (!cut) return lab.in("a", {nft, "delete", "table", "inet", "ra_cut"}).status == 0;
    return lab.in("a", {nft, "-f", "-"}, R"(table inet ra_cut {
  chain in { type filter hook input priority 0; iifname "to-b" drop; }
  chain out { type filter hook output priority 0; oifname "to-b" drop; }
})").status == 0;
  };

  test_support::TempDir scratch;
  Installation a{"a", scratch.path() / "a", 3101}, b{"b", scratch.path() / "b", 3102};
  ASSERT_NO_FATAL_FAILURE(prepare(a));
  ASSERT_NO_FATAL_FAILURE(prepare(b));

  // The relay is down: sync starts anyway, at once.
  const auto started = std::chrono::steady_clock::now();
  for (auto* inst : {&a, &b}) ASSERT_NO_FATAL_FAILURE(start(lab, *inst, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));
  for (auto* inst : {&a, &b}) {
    EXPECT_EQ(inst->service->err().find("device sync did not start"), std::string::npos) << inst->logs();
    EXPECT_NE(inst->service->out().find("registering in the background"), std::string::npos) << inst->logs();
  }
  ASSERT_NO_FATAL_FAILURE(pair_directly(lab, a, b, "10.39.1.2"));
  ASSERT_NO_FATAL_FAILURE(pair_directly(lab, b, a, "10.39.1.1"));
  test_support::write_file(a.vault() / "notes" / "first.md", "Written with the relay down.\n");
  ASSERT_TRUE(within(60s, [&] { return holds_note(b, "first.md", "Written with the relay down.\n"); },
                     "arrived, relay down"))
      << a.logs() << b.logs();
  const auto first_note = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(first_note.count(), 30) << "the first note took " << first_note.count() << " s from the start";

  // The relay comes up; with the direct path cut, sync goes through it.
  auto relay = std::make_unique<e2e::Program>(
      lab.ip(), scratch.path(),
      lab.exec_argv("relay", {std::string(RA_BINARY_DIR) + "/rodazavur-relay", "10.39.9.9", "3340"}),
      std::map<std::string, std::string>{});
  ASSERT_TRUE(relay->wait_for_output("relay listening on ", 30s)) << relay->out() << relay->err();
  for (auto* inst : {&a, &b})
    ASSERT_TRUE(inst->service->wait_for_output("registered with the relay", 30s)) << inst->logs();
  ASSERT_TRUE(cut_direct(true));
  test_support::write_file(b.vault() / "notes" / "relayed.md", "Through the relay.\n");
  ASSERT_TRUE(within(120s, [&] { return holds_note(a, "relayed.md", "Through the relay.\n"); }, "arrived, relayed"))
      << a.logs() << b.logs();
  const std::string a_knows_b = stored_addresses(a, b), b_knows_a = stored_addresses(b, a);
  ASSERT_NE(a_knows_b, "NULL");
  ASSERT_NE(b_knows_a, "NULL");

  // The trip: both stopped, the relay gone, every stored time two days old.
  const auto two_days_away = [&] {
    for (const auto* inst : {&a, &b}) {
      auto env = inst->key_env();
      auto conn = db::crypto::open_encrypted(inst->db()).value();
      ASSERT_TRUE(conn.execute_batch(
                          "UPDATE paired_device_address_failures SET first_failed_at = datetime(first_failed_at, "
                          "'-2 days'); UPDATE paired_device_answers SET address_at = strftime('%Y-%m-%d %H:%M:%f', "
                          "address_at, '-2 days'), relay_at = strftime('%Y-%m-%d %H:%M:%f', relay_at, '-2 days');")
                      .ok());
    }
  };
  stop(a);
  stop(b);
  relay->stop();
  relay.reset();
  ASSERT_NO_FATAL_FAILURE(two_days_away());
  // Back, the direct path still cut: each side's first dials fail.
  for (auto* inst : {&a, &b}) ASSERT_NO_FATAL_FAILURE(start(lab, *inst, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));
  ASSERT_TRUE(within(150s, [&] {
    return a.service->out().find("scheduled device-sync with " + b.device_id + " skipped") != std::string::npos &&
           b.service->out().find("scheduled device-sync with " + a.device_id + " skipped") != std::string::npos;
  }, "failed passes, cut")) << a.logs() << b.logs();
  EXPECT_EQ(stored_addresses(a, b), a_knows_b) << "a forgot where b last answered";
  EXPECT_EQ(stored_addresses(b, a), b_knows_a) << "b forgot where a last answered";

  // The direct path is back, the relay still gone: sync finds it.
  ASSERT_TRUE(cut_direct(false));
  test_support::write_file(a.vault() / "notes" / "back.md", "Back home.\n");
  EXPECT_TRUE(within(120s, [&] { return holds_note(b, "back.md", "Back home.\n"); }, "arrived after the trip"))
      << a.logs() << b.logs();

  // Away once more with the direct path up: what each wrote while both were
  // off reaches the other within 30 s of the start, the relay still gone.
  stop(a);
  stop(b);
  ASSERT_NO_FATAL_FAILURE(two_days_away());
  test_support::write_file(a.vault() / "notes" / "away-a.md", "Written on a while away.\n");
  test_support::write_file(b.vault() / "notes" / "away-b.md", "Written on b while away.\n");
  const auto back = std::chrono::steady_clock::now();
  for (auto* inst : {&a, &b}) ASSERT_NO_FATAL_FAILURE(start(lab, *inst, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));
  EXPECT_TRUE(within(60s, [&] {
    return holds_note(b, "away-a.md", "Written on a while away.\n") &&
           holds_note(a, "away-b.md", "Written on b while away.\n");
  }, "both ways after the trip")) << a.logs() << b.logs();
  const auto found = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - back);
  EXPECT_LE(found.count(), 30) << "the two found each other " << found.count() << " s after the start";

  for (const std::string& err : {a.service->err(), b.service->err()})
    for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
}

}  // namespace
