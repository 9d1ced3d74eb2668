// Where agents can reach the connector and the network-access setting: the
// address classification on fixed interface lists, the effective setting
// from retirement, VELLUMARK_MCP_LAN and the remembered configuration, and
// the setting's command against a real configuration file.
#include "app/network.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/last_config.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/hooks.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using network::InterfaceAddress;
using network::LanAddress;

InterfaceAddress v4(const std::string& name, const std::string& dotted) {
  unsigned a, b, c, d;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return InterfaceAddress{name, true, (a << 24) | (b << 16) | (c << 8) | d};
}

TEST(LanAddresses, ClassifiesOrdersAndDropsNeighbouringRepeats) {
  const std::vector<InterfaceAddress> listed = {
      v4("lo", "127.0.0.1"),          v4("wlan0", "192.168.1.20"), v4("eth0", "10.0.0.5"),
      v4("docker0", "172.17.0.1"),    InterfaceAddress{"wlan0", false, 0},  // IPv6
      v4("eth1", "169.254.10.20"),    v4("eth1", "172.20.0.5"),    v4("Ethernet 2", "192.168.56.1"),
      v4("wlp2s0", "172.20.9.9"),     v4("wlp2s0", "192.168.1.30"), v4("eth2", "10.0.0.5"),
      v4("enp3s0", "10.0.0.10"),      v4("tailscale0", "100.64.0.1"), v4("enp3s0", "10.0.0.9"),
  };
  auto out = network::collect_ipv4_addresses(listed);
  EXPECT_EQ(out.recommended, (std::vector<LanAddress>{{"192.168.1.20", "wlan0"},
                                                      {"10.0.0.5", "eth0"},
                                                      {"172.20.0.5", "eth1"},
                                                      {"10.0.0.10", "enp3s0"},
                                                      {"10.0.0.9", "enp3s0"},
                                                      {"192.168.1.30", "wlp2s0"}}));
  // Ordered by address: docker0 was listed well before tailscale0 but comes after it. A 172.20
  // address is recommended on eth1 yet lands here on wlp2s0, so the address alone does not decide.
  EXPECT_EQ(out.other, (std::vector<LanAddress>{{"100.64.0.1", "tailscale0"},
                                                {"172.17.0.1", "docker0"},
                                                {"172.20.9.9", "wlp2s0"},
                                                {"192.168.56.1", "Ethernet 2"}}));
}

TEST(LanAddresses, SameAddressTwiceIsListedOnceOnlyWhenNeighbours) {
  auto equal = network::collect_ipv4_addresses({v4("eth0", "10.1.1.1"), v4("eth1", "10.1.1.1")});
  EXPECT_EQ(equal.recommended.size(), 1u);
  auto apart = network::collect_ipv4_addresses(
      {v4("wlan0", "10.1.1.1"), v4("wlan1", "10.1.1.2"), v4("eth1", "10.1.1.1")});
  EXPECT_EQ(apart.recommended.size(), 3u) << "only neighbours are compared";
}

TEST(LanAddresses, InterfacePriority) {
  // A higher number is offered first. The value 50 is for names that match no known kind: wlp2s0
  // gets the same as the empty name, although wlan0 gets 100.
  const std::vector<std::pair<std::string, int>> cases = {
      {"Wi-Fi", 100}, {"wlan0", 100}, {"eth0", 90}, {"Ethernet", 90}, {"enp3s0", 85},
      {"Local Area Connection", 80}, {"wlp2s0", 50}, {"", 50}};
  for (const auto& [name, rank] : cases) EXPECT_EQ(network::interface_priority(name), rank) << name;
}

TEST(SetupInfo, KeysInOrderWithAndWithoutALanAddress) {
  // Interfaces and host name are passed in, so the whole text can be compared whatever machine
  // runs the test.
  Json info = network::mcp_setup_info(3001, {v4("lo", "127.0.0.1"), v4("wlan0", "192.168.1.20")},
                                      std::string("desk"))
                  .to_json();
  // Comparing the dumped text also fixes the order of the keys, which comparing parsed objects
  // might not notice.
  EXPECT_EQ(info.dump(),
            R"({"port":3001,"hostname":"desk","localhost_base":"http://127.0.0.1:3001",)"
            R"("recommended_lan_ipv4_addresses":[{"ip":"192.168.1.20","interface":"wlan0"}],)"
            R"("other_ipv4_addresses":[],"lan_ipv4_addresses":["192.168.1.20"],"primary_lan_ipv4":"192.168.1.20",)"
            R"("localhost_endpoints":{"streamable_http":"http://127.0.0.1:3001/mcp","sse":"http://127.0.0.1:3001/sse",)"
            R"("legacy_rpc":"http://127.0.0.1:3001/rpc","health":"http://127.0.0.1:3001/health"},)"
            R"("lan_endpoints":{"streamable_http":"http://192.168.1.20:3001/mcp","sse":"http://192.168.1.20:3001/sse",)"
            R"("legacy_rpc":"http://192.168.1.20:3001/rpc","health":"http://192.168.1.20:3001/health"},)"
            R"("lan_access":false})");

  // An address on docker0 counts as other, and the LAN fields draw on recommended addresses alone.
  // The list is then an empty array, while the primary address and the endpoints are null.
  Json alone = network::mcp_setup_info(4000, {v4("docker0", "172.17.0.1")}, std::string("\xff")).to_json();
  EXPECT_EQ(alone["hostname"], "localhost") << "a host name that is not UTF-8";
  EXPECT_EQ(alone["lan_ipv4_addresses"], Json::array());
  EXPECT_TRUE(alone["primary_lan_ipv4"].is_null());
  EXPECT_TRUE(alone["lan_endpoints"].is_null());
  EXPECT_EQ(alone["localhost_base"], "http://127.0.0.1:4000");
  EXPECT_EQ(network::mcp_setup_info(4000, {}, std::nullopt).hostname, "localhost");
}

TEST(SetupInfo, ListsThisComputersRealInterfaces) {
  // getifaddrs always lists loopback, which is never offered.
  auto listed = network::list_interface_addresses();
  EXPECT_FALSE(listed.empty());
  // Interfaces differ between machines, so only what holds on each of them is checked. The loop
  // may run zero times on a computer without a network.
  for (const auto& entry : network::mcp_setup_info(3001).recommended_lan_ipv4_addresses)
    EXPECT_NE(entry.ip.rfind("127.", 0), 0u);
}

class LanSetting : public ::testing::Test {
 protected:
  // The retirement source and the published flag belong to the whole process, not to the fixture.
  // Without this reset, a test that retires the version would switch network access off for the
  // tests after it.
  void TearDown() override {
    mcp_server::hooks::set_retired_source([] { return mcp_server::hooks::RetiredState{}; });
    mcp_server::LAN_ACCESS_ALLOWED.store(false);
  }
  // An empty optional still writes a configuration, with null for the setting. That is a different
  // case from having no file, and the effective value differs too.
  void remember(std::optional<bool> lan) {
    app::LastKnownConfig config{"/db", "/vault", 3001, std::nullopt, lan};
    ASSERT_TRUE(app::write_last_known_config(config));
  }
  // Lasts until TearDown, so a test calls it after the checks that need a version in service.
  void retire() { mcp_server::hooks::set_retired_source([] { return mcp_server::hooks::RetiredState{true, "m"}; }); }

  test_support::TempDir base;
  test_support::ScopedEnv config_dir{"VELLUMARK_CONFIG_DIR", base.str()};
  // Unset for each test, because a value from the surrounding environment would override the
  // configuration that the test stores.
  test_support::ScopedEnv no_override{"VELLUMARK_MCP_LAN", nullptr};
};

TEST_F(LanSetting, EffectiveValueFromRetirementVariableAndConfiguration) {
  EXPECT_FALSE(network::mcp_lan_access_enabled()) << "no configuration: off";
  remember(std::nullopt);
  EXPECT_TRUE(network::mcp_lan_access_enabled()) << "key absent: on";
  remember(false);
  EXPECT_FALSE(network::mcp_lan_access_enabled());
  {
    // Blanks around the word and its letter case are ignored. The configuration says off here, so
    // the true below can only come from the variable.
    test_support::ScopedEnv yes("VELLUMARK_MCP_LAN", " YES ");
    EXPECT_TRUE(network::mcp_lan_access_enabled()) << "the variable overrides the configuration";
  }

  remember(std::nullopt);  // on, unless the variable says otherwise
  // The stored setting is on, so the words for off prove an override, while "maybe" and the empty
  // value show that an unknown word falls back to the configuration.
  const std::vector<std::pair<std::string, bool>> words = {{"on", true},  {"1", true},  {"False", false},
                                                           {"no", false}, {"0", false}, {"maybe", true},
                                                           {"", true}};
  for (const auto& [word, expected] : words) {
    test_support::ScopedEnv env("VELLUMARK_MCP_LAN", word);
    EXPECT_EQ(network::mcp_lan_access_enabled(), expected) << "'" << word << "'";
  }
  // Variable and configuration both say on at this point, which leaves retirement as the only
  // reason for the false below.
  test_support::ScopedEnv yes("VELLUMARK_MCP_LAN", "yes");
  retire();
  EXPECT_FALSE(network::mcp_lan_access_enabled()) << "retired: off whatever the variable says";
}

TEST_F(LanSetting, SetCommandStoresTheChoicePublishesTheEffectiveValueAndAnnounces) {
  std::vector<Json> events;
  // The callback refers to events, which is therefore declared first and outlives the handle.
  common::AppHandle app([&](std::string_view, const Json& payload) { events.push_back(payload); });

  auto refused = network::set_mcp_lan_access(app, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Finish setting up your vault first; there is no saved configuration to update yet.");
  // The refused call must not create a file, since a configuration without real paths would look
  // like a finished setup.
  EXPECT_FALSE(fs::exists(app::last_config_path()));

  remember(false);
  {
    test_support::ScopedEnv off("VELLUMARK_MCP_LAN", "0");
    ASSERT_TRUE(network::set_mcp_lan_access(app, true));
    // The stored choice and the effective value part ways here: the file records true while the
    // published flag stays false under the variable.
    EXPECT_EQ(app::read_last_known_config()->mcp_lan_access, true);
    EXPECT_FALSE(mcp_server::LAN_ACCESS_ALLOWED.load()) << "the variable still overrides the choice";
    // Exactly one event also shows that the refused call before it announced nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tool"], "connector_network_access");
    EXPECT_EQ(events[0]["message"],
              "Network access turned on: other devices can use the connector with the pairing code");
  }
  // The variable is unset again, so the same choice now reaches the published flag.
  ASSERT_TRUE(network::set_mcp_lan_access(app, true));
  EXPECT_TRUE(mcp_server::LAN_ACCESS_ALLOWED.load());

  retire();
  // Retirement refuses only the turning on, and with an error instead of storing a choice that
  // would have no effect.
  auto while_retired = network::set_mcp_lan_access(app, true);
  ASSERT_FALSE(while_retired);
  EXPECT_EQ(while_retired.error(),
            "This version has been retired, so network access stays off. Update Rodazavur Adure to use it.");
  ASSERT_TRUE(network::set_mcp_lan_access(app, false)) << "turning it off is allowed while retired";
  EXPECT_EQ(app::read_last_known_config()->mcp_lan_access, false);
  EXPECT_FALSE(mcp_server::LAN_ACCESS_ALLOWED.load());
  EXPECT_EQ(events.back()["message"],
            "Network access turned off: only this computer can use the connector; other devices are told how to ask "
            "for access");
}

TEST_F(LanSetting, SetupInfoCommandReadsThePortAndTheSetting) {
  remember(std::nullopt);
  // The port differs on purpose from the remembered 3001, so the 4555 in the reply shows that it
  // is read from the context and not from the file.
  auto context = app::make_app_context(app::AppContext{"/db", "/vault", 4555});
  auto info = network::get_mcp_setup_info(context);
  ASSERT_TRUE(info);
  EXPECT_EQ(info.value()["port"], 4555);
  // The remembered setting is null, which counts as on.
  EXPECT_EQ(info.value()["lan_access"], true);
}

}  // namespace
