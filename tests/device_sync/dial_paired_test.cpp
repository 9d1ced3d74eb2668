// What a dial of a paired device leaves stored: the address that answered
// first, and no address that has not answered for a day (but the last one
// that answered while no relay has answered since), the first failure and
// answer times being the stored ones (set back here, not waited for).
#include "device_sync/pull/dial_paired.hpp"

#include <gtest/gtest.h>

#include "db/crypto.hpp"
#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/pairing_code.hpp"
#include "test_support.hpp"

namespace {

using namespace device_sync;

constexpr const char* kDevice = "dev-peer";

class RememberDial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::initialize_schema(db);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // Pairs the device with these addresses (and relay) and dials it once in
  // thought: the stored hints, parsed.
  transport::PeerAddr paired(const std::vector<std::string>& addrs, const std::optional<std::string>& relay) {
    std::vector<transport::SocketAddr> direct;
    for (const auto& a : addrs) direct.push_back(transport::parse_socket_addr(a).value());
    const auto hints = pairing::format_address_hints(relay, direct);
    EXPECT_TRUE(db::upsert_paired_device(db, kDevice, std::nullopt, hints.relay_part, hints.address_part).ok());
    transport::PeerAddr peer;
    peer.device_id = kDevice;
    peer.direct = direct;
    if (relay) peer.relay_url = transport::parse_relay_url(*relay).value();
    return peer;
  }
  void failing_since(const std::string& addr, const std::string& sqlite_offset) {
    auto conn = db::crypto::open_encrypted(db).value();
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO paired_device_address_failures (device_id, address, "
                             "first_failed_at) VALUES (?, ?, datetime('now', ?))",
                             std::string(kDevice), addr, sqlite_offset)
                    .ok());
  }
  std::string stored() {
    auto addr = db::get_paired_device_addr(db, kDevice).value();
    return addr->direct_addresses.value_or("none");
  }

  test_support::TempVault vault;
  std::string db = vault.db_path();
};

TEST_F(RememberDial, AddressesFailingForADayAreDroppedAndTheReachedOneGoesFirst) {
  const std::string a = "127.0.0.1:4101", b = "127.0.0.1:4102", c = "127.0.0.1:4103";
  const auto b_addr = transport::parse_socket_addr(b).value();
  struct Case {
    std::string name;
    std::optional<std::string> relay;
    std::vector<std::pair<std::string, std::string>> failing;  // address, since (SQLite offset)
    std::optional<transport::SocketAddr> reached;
    std::string stored;
    // What answered before: a direct address and when, the relay and when.
    std::optional<std::pair<std::string, std::string>> answered = std::nullopt;
    std::optional<std::string> relay_answered = std::nullopt;
    bool relayed = false;  // this dial answered through the relay
  };
  const std::vector<Case> cases = {
      {"reached b: a failing for a day goes, c failing an hour stays", std::nullopt,
       {{a, "-25 hours"}, {c, "-1 hours"}}, b_addr, "[\"127.0.0.1:4102\",\"127.0.0.1:4103\"]"},
      {"a failing a day, but it is the one reached", std::nullopt, {{a, "-25 hours"}},
       transport::parse_socket_addr(a).value(), "[\"127.0.0.1:4101\",\"127.0.0.1:4102\",\"127.0.0.1:4103\"]"},
      {"none reached, all failing a day, no relay: all kept", std::nullopt,
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt,
       "[\"127.0.0.1:4101\",\"127.0.0.1:4102\",\"127.0.0.1:4103\"]"},
      {"none reached, all failing a day, a relay that answered since: none left", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt, "none", std::nullopt, "-1 hours"},
      {"all failing a day, b answered before the relay did: none left", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt, "none",
       std::pair<std::string, std::string>{b, "-3 days"}, "-1 hours"},
      // The relay is down or gone: the laptop away for two days is still
      // looked for where it last answered.
      {"all failing a day, b answered last, the relay never: b kept", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt, "[\"127.0.0.1:4102\"]",
       std::pair<std::string, std::string>{b, "-3 days"}},
      {"all failing a day, b answered after the relay last did: b kept", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt, "[\"127.0.0.1:4102\"]",
       std::pair<std::string, std::string>{b, "-3 days"}, "-4 days"},
      {"all failing a day, b answered before, this dial through the relay: none left", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt, "none",
       std::pair<std::string, std::string>{b, "-3 days"}, std::nullopt, true},
      {"all failing a day, nothing ever answered, the relay neither: all kept", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt,
       "[\"127.0.0.1:4101\",\"127.0.0.1:4102\",\"127.0.0.1:4103\"]"},
      {"failing for less than a day: nothing dropped", std::nullopt, {{a, "-23 hours"}}, std::nullopt,
       "[\"127.0.0.1:4101\",\"127.0.0.1:4102\",\"127.0.0.1:4103\"]"},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    {
      auto conn = db::crypto::open_encrypted(db).value();
      ASSERT_TRUE(conn.execute_batch("DELETE FROM paired_devices; DELETE FROM paired_device_address_failures; "
                                     "DELETE FROM paired_device_answers;")
                      .ok());
      if (c_.answered || c_.relay_answered) {
        ASSERT_TRUE(conn.execute("INSERT INTO paired_device_answers (device_id, address, address_at, relay_at) VALUES "
                                 "(?, ?, strftime('%Y-%m-%d %H:%M:%f', 'now', ?), strftime('%Y-%m-%d %H:%M:%f', "
                                 "'now', ?))",
                                 std::string(kDevice), c_.answered ? std::optional(c_.answered->first) : std::nullopt,
                                 c_.answered ? std::optional(c_.answered->second) : std::nullopt, c_.relay_answered)
                        .ok());
      }
    }
    const auto peer = paired({a, b, c}, c_.relay);
    for (const auto& [addr, since] : c_.failing) failing_since(addr, since);
    const auto kept = pull::remember_dial(db, peer, c_.reached, c_.relayed);
    EXPECT_EQ(stored(), c_.stored);
    EXPECT_EQ(pairing::format_address_hints(std::nullopt, kept.direct).address_part.value_or("none"), c_.stored);
    auto conn = db::crypto::open_encrypted(db).value();
    auto left = conn.prepare("SELECT count(*) FROM paired_device_address_failures WHERE first_failed_at <= "
                             "datetime('now', '-1 day') AND ? NOT LIKE '%' || address || '%'");
    ASSERT_TRUE(left.ok() && left->bind(1, c_.stored).ok() && left->step().value_or(false));
    EXPECT_EQ(left->as_text(0).value_or(""), "0") << "a dropped address keeps no failure record";
  }
}

// A failure's time is its first: failing again keeps it, answering clears it.
TEST_F(RememberDial, AFailureKeepsItsFirstTimeUntilTheAddressAnswers) {
  const std::string a = "127.0.0.1:4101", b = "127.0.0.1:4102";
  auto peer = paired({a, b}, std::nullopt);
  failing_since(a, "-23 hours");
  peer = pull::remember_dial(db, peer, std::nullopt);
  auto conn = db::crypto::open_encrypted(db).value();
  const auto first_failed = [&] {
    auto stmt = conn.prepare("SELECT first_failed_at <= datetime('now', '-23 hours') FROM "
                             "paired_device_address_failures WHERE address = '127.0.0.1:4101'");
    if (!stmt || !stmt->step().value_or(false)) return std::string("none");
    return std::string(stmt->as_text(0).value_or("")) == "1" ? std::string("old") : std::string("new");
  };
  EXPECT_EQ(first_failed(), "old");
  peer = pull::remember_dial(db, peer, transport::parse_socket_addr(a).value());
  EXPECT_EQ(first_failed(), "none");
  peer = pull::remember_dial(db, peer, transport::parse_socket_addr(b).value());
  EXPECT_EQ(first_failed(), "new");
  EXPECT_EQ(stored(), "[\"127.0.0.1:4102\",\"127.0.0.1:4101\"]");
}

}  // namespace
