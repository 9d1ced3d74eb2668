// The relay's registrations: leases that run out are forgotten, and the
// caps per sending address and in all refuse with an error that says so.
// The registry on its own, then the relay on loopback with raw UDP clients.
#include "device_sync/transport/relay_registry.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <regex>

#include "../e2e/program.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/relay_wire.hpp"
#include "relay_client.hpp"

namespace {

using namespace device_sync::transport;
using namespace std::chrono_literals;
using Clock = RelayRegistry::Clock;

SocketAddr at(const char* ip, unsigned short port) { return SocketAddr(boost::asio::ip::make_address(ip), port); }
std::string id_of(int n) { return std::string(31, 'i') + static_cast<char>(n); }

// A new device per step, each from the step's address: what the registry
// answers (empty: registered).
template <std::size_t N>
void expect_each_new_device(RelayRegistry& registry, const std::pair<std::string, std::string> (&steps)[N],
                            Clock::time_point t) {
  int n = 0;
  for (const auto& [ip, error] : steps) {
    auto added = registry.add(id_of(n), at(ip.c_str(), static_cast<unsigned short>(1000 + n)), t);
    EXPECT_EQ(added.ok() ? std::string() : added.error(), error) << ip;
    ++n;
  }
}

TEST(RelayRegistry, ExpiredRegistrationsAreReclaimedAndNoLongerFound) {
  RelayRegistry registry(RelayLimits{100000, 100000}, 30s);
  const auto start = Clock::now();
  for (int n = 0; n < 1000; ++n)
    ASSERT_TRUE(registry.add("device-" + std::to_string(n), at("10.0.0.1", static_cast<unsigned short>(1000 + n)),
                             start)
                    .ok());
  // One renews its lease before the others run out.
  ASSERT_TRUE(registry.add("device-7", at("10.0.0.1", 1007), start + 20s).ok());
  EXPECT_EQ(registry.size(), 1000u);
  EXPECT_EQ(registry.find("device-3", start + 31s), nullptr);
  EXPECT_EQ(registry.id_at(at("10.0.0.1", 1003), start + 31s), nullptr);
  EXPECT_EQ(registry.reclaim(start + 31s), 999u);
  EXPECT_EQ(registry.size(), 1u);
  ASSERT_NE(registry.find("device-7", start + 31s), nullptr);
  EXPECT_EQ(*registry.id_at(at("10.0.0.1", 1007), start + 31s), "device-7");
}

TEST(RelayRegistry, CapsPerAddressAndInAllRefuseWithAClearErrorUntilLeasesRunOut) {
  RelayRegistry registry(RelayLimits{4, 2}, 30s);
  const auto t = Clock::now();
  struct Step {
    std::string id;
    SocketAddr from;
    Clock::time_point now;
    std::string error;  // empty: registered
  };
  const Step steps[] = {
      {id_of(1), at("10.0.0.1", 1), t, ""},
      {id_of(2), at("10.0.0.1", 2), t, ""},
      {id_of(3), at("10.0.0.1", 3), t, "relay full for this address: 2 devices are registered from 10.0.0.1"},
      {id_of(1), at("10.0.0.1", 1), t + 1s, ""},  // a renewal is no new registration
      {id_of(4), at("10.0.0.2", 1), t + 2s, ""},
      {id_of(2), at("10.0.0.3", 1), t + 3s, ""},  // moved: its old address has room again
      {id_of(3), at("10.0.0.1", 3), t + 3s, ""},
      {id_of(5), at("10.0.0.4", 1), t + 3s, "relay full: 4 devices are registered"},
      // 1's lease (renewed at t + 1s) has run out by t + 32s: its place is free.
      {id_of(5), at("10.0.0.4", 1), t + 32s, ""},
      {id_of(6), at("10.0.0.1", 6), t + 32s, "relay full: 4 devices are registered"},
  };
  int n = 0;
  for (const Step& step : steps) {
    auto added = registry.add(step.id, step.from, step.now);
    EXPECT_EQ(added.ok() ? std::string() : added.error(), step.error) << "step " << n++;
  }
  EXPECT_EQ(registry.size(), 4u);
}

// One holder of an IPv6 /64 has as many addresses as it likes: the cap
// counts the /64, not each address; an IPv4 address written as IPv4-mapped
// IPv6 (a dual-stack relay sees those) is the same sender as itself.
TEST(RelayRegistry, TheCapPerSenderCountsAnIpv6Slash64AsOneSender) {
  RelayRegistry registry(RelayLimits{100, 2}, 30s);
  const auto t = Clock::now();
  const std::pair<std::string, std::string> steps[] = {
      {"2001:db8:1:2::1", ""},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", ""},
      {"2001:db8:1:2:abcd::7", "relay full for this address: 2 devices are registered from 2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", ""},
      {"10.0.0.9", ""},
      {"::ffff:10.0.0.9", ""},
      {"::ffff:10.0.0.9", "relay full for this address: 2 devices are registered from 10.0.0.9"},
  };
  expect_each_new_device(registry, steps, t);
}

// A home's delegation is a /56: its 256 /64s are one network to the relay,
// which would otherwise take 256 × the per-/64 cap from it alone.
TEST(RelayRegistry, TheCapPerNetworkCountsAnIpv6Slash56AcrossItsSlash64s) {
  RelayRegistry registry(RelayLimits{1000, 2, 3}, 30s);
  const auto t = Clock::now();
  const std::pair<std::string, std::string> steps[] = {
      {"2001:db8:1:200::1", ""},
      {"2001:db8:1:200::2", ""},
      {"2001:db8:1:2ff::1", ""},
      {"2001:db8:1:2ab::1", "relay full for this network: 3 devices are registered from 2001:db8:1:200::/56"},
      {"2001:db8:1:300::1", ""},  // the next /56
      {"10.0.0.1", ""},           // IPv4: its address is its network
      {"10.0.0.1", ""},
      {"10.0.0.2", ""},
  };
  expect_each_new_device(registry, steps, t);
  // A device moving within its /56 is no new one there; leaving makes room.
  EXPECT_TRUE(registry.add(id_of(0), at("2001:db8:1:2ee::1", 1), t + 1s).ok());
  EXPECT_TRUE(registry.add(id_of(1), at("2001:db8:1:300::9", 1), t + 1s).ok());
  EXPECT_TRUE(registry.add(id_of(3), at("2001:db8:1:2ab::1", 1), t + 1s).ok());
}

// A device registering with the real relay over UDP; the relay's last reply.
std::string register_with(const SocketAddr& relay, boost::asio::io_context& io) {
  return relay_client::register_raw(relay, io).reply;
}

TEST(RelayRegistry, TheRelayTellsADevicePastTheAddressCapWhyItWasRefused) {
  auto relay = RelayServer::start("127.0.0.1", 0, RelayLimits{100, 2});
  ASSERT_TRUE(relay.ok()) << relay.error();
  boost::asio::io_context io;
  EXPECT_EQ(register_with((*relay)->local_addr(), io), std::string(1, relay_wire::kRegistered));
  EXPECT_EQ(register_with((*relay)->local_addr(), io), std::string(1, relay_wire::kRegistered));
  EXPECT_EQ(register_with((*relay)->local_addr(), io),
            relay_wire::kRefused + std::string("relay full for this address: 2 devices are registered from 127.0.0.1"));
}

// The relay program as it runs, with its own caps: one address's share is
// taken, and the next device from it hears why it is refused.
TEST(RelayRegistry, TheRelayProgramRefusesADeviceOverItsAddressShare) {
  test_support::TempDir scratch;
  e2e::Program relay(std::string(RA_BINARY_DIR) + "/rodazavur-relay", scratch.path(), {"127.0.0.1", "0"}, {});
  ASSERT_TRUE(relay.wait_for_output("relay listening on ", std::chrono::seconds(30))) << relay.err();
  std::smatch port;
  const std::string banner = relay.out();
  ASSERT_TRUE(std::regex_search(banner, port, std::regex(":(\\d+)/"))) << banner;
  const SocketAddr address = at("127.0.0.1", static_cast<unsigned short>(std::stoi(port[1].str())));
  ASSERT_GE(sodium_init(), 0);
  boost::asio::io_context io;
  for (std::size_t n = 0; n < RelayLimits{}.per_address; ++n)
    ASSERT_EQ(register_with(address, io), std::string(1, relay_wire::kRegistered)) << "device " << n;
  EXPECT_EQ(register_with(address, io), relay_wire::kRefused + std::string("relay full for this address: ") +
                                            std::to_string(RelayLimits{}.per_address) +
                                            " devices are registered from 127.0.0.1");
  relay.stop();
}

}  // namespace
