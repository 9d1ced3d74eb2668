// What a dial of a paired device leaves stored: the address that answered
// first, and no address that has not answered for a day (but the last one
// that answered while no relay has answered since), the first failure and
// answer times being the stored ones (set back here, not waited for); and
// a trip away with the relay gone meanwhile, dialled for real.
#include "device_sync/pull/dial_paired.hpp"

#include <gtest/gtest.h>

#include "db/crypto.hpp"
#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/router.hpp"
#include "test_support.hpp"
#include "two_devices.hpp"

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
      {"all failing a day, b answered before the relay did an hour ago: none left", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt, "none",
       std::pair<std::string, std::string>{b, "-3 days"}, "-1 hours"},
      // An old relay answer says nothing of the relay now (a trip with the
      // relay stopped meanwhile): the last address that answered stays.
      {"all failing a day, b answered before the relay did two days ago: b kept", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt, "[\"127.0.0.1:4102\"]",
       std::pair<std::string, std::string>{b, "-3 days"}, "-2 days"},
      {"nothing direct ever answered, the relay two days ago: all kept", "http://127.0.0.1:3340/",
       {{a, "-2 days"}, {b, "-2 days"}, {c, "-2 days"}}, std::nullopt,
       "[\"127.0.0.1:4101\",\"127.0.0.1:4102\",\"127.0.0.1:4103\"]", std::nullopt, "-2 days"},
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

// a and b last reached each other through the relay while their direct
// path was cut; then b went away for two days (the stored times set back),
// the relay was stopped, and b came back on the direct path. The address
// that last answered directly must still be dialled.
TEST(DeadRelayTrip, TheLastDirectAddressReachesTheDeviceAgainAfterTwoDaysWithTheRelayGone) {
  test_support::TempVault vault;
  const std::string db = vault.db_path();
  ASSERT_TRUE(db::initialize_schema(db).ok());
  auto relay = transport::RelayServer::start("127.0.0.1", 0).value();
  const auto relay_url = transport::parse_relay_url(relay->url()).value();
  const auto bind = [&] {
    transport::EndpointOptions options;
    options.key = identity::generate();
    options.bind_address = "127.0.0.1";
    options.relays = {relay_url};
    options.idle_timeout = std::chrono::seconds(3);
    options.direct_attempt = std::chrono::milliseconds(1500);
    return transport::Endpoint::bind(std::move(options)).value();
  };
  auto a = bind(), b = bind();
  ASSERT_TRUE(a->wait_home_relay(std::chrono::seconds(10)) && b->wait_home_relay(std::chrono::seconds(10)));
  const std::string alpn = "test/trip";
  transport::Router router(b);
  router.add(alpn, std::make_shared<two_devices::CannedFrame>("ok"));
  router.spawn();
  const auto hints = pairing::format_address_hints(relay_url.text, b->direct_addresses());
  ASSERT_TRUE(db::upsert_paired_device(db, b->id(), std::string("b"), hints.relay_part, hints.address_part).ok());

  const auto relay_port = relay->local_addr().port();
  const auto cut_direct = [&](bool cut) {
    for (const auto& ep : {a, b})
      ep->set_drop_filter([cut, relay_port](const transport::SocketAddr& from, const transport::SocketAddr&) {
        return cut && from.port() != relay_port;
      });
  };
  const auto dial = [&] {
    auto conn = pull::dial_paired(a, db, b->id(), alpn.c_str(), "failed to connect");
    if (!conn) return "failed: " + conn.error();
    const std::string how = conn->conn.relayed() ? "relayed" : "direct";
    conn->conn.close(0, "done");
    return how;
  };
  const auto stored = [&] {
    return db::get_paired_device_addr(db, b->id()).value()->direct_addresses.value_or("none");
  };
  ASSERT_EQ(dial(), "direct");
  cut_direct(true);
  ASSERT_EQ(dial(), "relayed");

  relay->stop();
  {
    auto conn = db::crypto::open_encrypted(db).value();
    ASSERT_TRUE(conn.execute_batch(
                        "UPDATE paired_device_address_failures SET first_failed_at = datetime(first_failed_at, "
                        "'-2 days'); UPDATE paired_device_answers SET address_at = strftime('%Y-%m-%d %H:%M:%f', "
                        "address_at, '-2 days'), relay_at = strftime('%Y-%m-%d %H:%M:%f', relay_at, '-2 days');")
                    .ok());
  }
  // Still away: the dial fails, and the last direct address stays stored.
  EXPECT_NE(dial().find("failed: "), std::string::npos);
  EXPECT_EQ(stored(), hints.address_part.value_or("?"));
  // Back on the direct path, the relay still gone.
  cut_direct(false);
  EXPECT_EQ(dial(), "direct");
  EXPECT_EQ(stored(), hints.address_part.value_or("?"));
  router.shutdown();
  a->close();
}

}  // namespace
