/*
 * Exercises the pairing gate through its free functions: the decision made from request headers
 * and two flags, the lookup of a query key, the JSON body of a refusal, and the failure count kept
 * per address. The first three are checked with tables of inputs and exact results. No table
 * object is passed to the failure functions, so the lockout tests each use addresses the others
 * don't, and they move time with ManualGateClock instead of sleeping.
 */
#include "mcp_server/gate.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "connector_test_support.hpp"
#include "test_support.hpp"

namespace {

namespace pairing = mcp_server::pairing;
using pairing::GateDecision;
using connector_test::ManualGateClock;
using Address = boost::asio::ip::address;
using namespace std::chrono_literals;

// Uses insert so that a name listed twice stays as two fields. The cases with two Host headers
// depend on this, as replacing would leave one Host and the ambiguity would never reach the gate.
mcp_server::http::Headers headers_of(const std::vector<std::pair<std::string, std::string>>& list) {
  mcp_server::http::Headers h;
  for (const auto& [name, value] : list) h.insert(name, value);
  return h;
}

TEST(GateDecision, ClassifiesOriginNetworkAccessAndHostInThatOrder) {
  test_support::ScopedEnv origins("VELLUMARK_MCP_ALLOWED_ORIGINS",
                                  std::string(" HTTPS://Agent.Example , http://other.example,"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    // Whether the client connects from this computer. A Host of localhost counts only together
    // with this flag: the same "localhost:3001" passes when it is true and needs a code or is
    // turned away when it is false.
    bool loopback;
    // Whether other computers may connect. For a client that isn't on loopback it picks between
    // NetworkAccessOff and NeedPairingCode.
    bool lan;
    GateDecision expected;
  };
  // A missing Host and an empty one are different inputs: from loopback the first passes, the
  // second needs a code. Ports are range-checked too, so 65535 passes and 99999 does not.
  const std::vector<Case> cases = {
      // Host from this computer
      {{{"Host", "localhost:3001"}}, true, false, GateDecision::Pass},
      {{{"Host", "127.0.0.1:3001"}}, true, false, GateDecision::Pass},
      {{{"Host", "127.9.8.7"}}, true, false, GateDecision::Pass},
      {{{"Host", "[::1]:3001"}}, true, false, GateDecision::Pass},
      {{{"Host", "App.LocalHost"}}, true, false, GateDecision::Pass},
      {{{"Host", " localhost:3001 "}}, true, false, GateDecision::Pass},
      {{}, true, false, GateDecision::Pass},
      // a loopback client naming another host, or nothing usable
      {{{"Host", "laptop.lan:3001"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "192.168.1.5:3001"}}, true, true, GateDecision::NeedPairingCode},
      {{{"Host", ""}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "[::ffff:127.0.0.1]:3001"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "localhost.evil.example"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "loc\xc3\xa4lhost"}}, true, false, GateDecision::Pass},  // unusable: as if absent
      // a loopback name followed by anything but a port names another host
      {{{"Host", "127.0.0.1:3001@evil.example"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "localhost:3001/evil"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "localhost:3001:80"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "localhost:"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "localhost:99999"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "[::1]@evil.example"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "[::1]:3001x"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "[::1"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "[127.0.0.1]:3001"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "::1"}}, true, false, GateDecision::NeedPairingCode},
      {{{"Host", "[::1]"}}, true, false, GateDecision::Pass},
      {{{"Host", "localhost:65535"}}, true, false, GateDecision::Pass},
      // two Host fields: no one can say which server is meant
      {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, true, false, GateDecision::RefuseAmbiguousHost},
      {{{"Host", "localhost"}, {"Host", "localhost"}}, true, true, GateDecision::RefuseAmbiguousHost},
      // another computer
      {{{"Host", "localhost:3001"}}, false, false, GateDecision::NetworkAccessOff},
      {{{"Host", "localhost:3001"}}, false, true, GateDecision::NeedPairingCode},
      {{}, false, true, GateDecision::NeedPairingCode},
      // web pages, before anything else
      {{{"Origin", "https://evil.example"}, {"Host", "localhost"}}, true, false,
       GateDecision::RefuseBrowserOrigin},
      {{{"Origin", "https://evil.example"}}, false, false, GateDecision::RefuseBrowserOrigin},
      {{{"Origin", "  https://agent.example "}, {"Host", "localhost"}}, true, false, GateDecision::Pass},
      {{{"Origin", "http://OTHER.example"}}, false, false, GateDecision::NetworkAccessOff},
      {{{"Origin", ""}, {"Host", "localhost"}}, true, false, GateDecision::Pass},  // the empty entry
      {{{"Origin", "https://agent.example\x7f"}}, true, false, GateDecision::RefuseBrowserOrigin},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the message has to spell out the headers
    // and flags to identify the row.
    std::string shown;
    for (const auto& [n, v] : c.headers) shown += n + "=" + v + " ";
    EXPECT_EQ(pairing::gate_decision(headers_of(c.headers), c.loopback, c.lan), c.expected)
        << shown << "loopback=" << c.loopback << " lan=" << c.lan;
  }
}

TEST(GateDecision, RefusesEveryOriginWhileNoneIsListed) {
  test_support::ScopedEnv origins("VELLUMARK_MCP_ALLOWED_ORIGINS", nullptr);
  // With the variable unset, even a page served from localhost is refused, though client and Host
  // are both local.
  EXPECT_EQ(pairing::gate_decision(headers_of({{"Origin", "http://localhost:5173"}, {"Host", "localhost"}}),
                                   true, true),
            GateDecision::RefuseBrowserOrigin);
  // A request without an Origin header is not subject to the list, so an unset list does not block
  // it.
  EXPECT_EQ(pairing::gate_decision(headers_of({{"Host", "localhost"}}), true, true), GateDecision::Pass);
}

// The value is split off at the first "=" and left percent-encoded, so "a%20b" comes back as
// written. A key without "=" counts as absent, while "pairing_code=" yields an empty string.
TEST(GateQuery, TakesTheFirstExactKeyRaw) {
  struct Case {
    std::string query;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"pairing_code=abc", "abc"},
      {"x=1&pairing_code=a%20b&pairing_code=second", "a%20b"},
      {"pairing_code", std::nullopt},
      {"pairing_code=", ""},
      {"Pairing_Code=abc", std::nullopt},
      {"pairing_code=a=b", "a=b"},
      {"", std::nullopt},
      {"session_id=1&&pairing_code=z", "z"},
  };
  for (const auto& c : cases) {
    auto got = pairing::query_param(c.query, "pairing_code");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected) << c.query;
  }
}

TEST(GateRejection, IsAJsonRpcErrorWithReasonAndNullId) {
  struct Case {
    std::uint16_t status;
    int code;
  };
  // The error code follows the status: 401 and 403 share -32001, and 429 has its own.
  for (const Case& c : {Case{401, -32001}, Case{403, -32001}, Case{429, -32029}}) {
    auto res = pairing::gate_rejection(c.status, "some_reason", "Some text.");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
    // Compared as text, so key order and spacing are part of what is checked.
    EXPECT_EQ(res.body(), "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(c.code) +
                              ",\"message\":\"Some text.\",\"data\":{\"reason\":\"some_reason\"}},"
                              "\"id\":null}");
  }
}

// The window runs from the first failure, not the latest. Nine failures at 0 s and a tenth at 59 s
// lock the address only until just after 60 s, so a late tenth failure earns a short lockout.
TEST(GateLockout, TenFailuresLockAnAddressForTheRestOfItsWindow) {
  ManualGateClock clock;
  const Address a = boost::asio::ip::make_address("10.1.0.1");
  const Address b = boost::asio::ip::make_address("10.1.0.2");
  for (int i = 0; i < 9; ++i) pairing::record_failure(a);
  EXPECT_FALSE(pairing::is_locked_out(a));
  clock.advance(59s);
  pairing::record_failure(a);  // the tenth, still in the window
  EXPECT_TRUE(pairing::is_locked_out(a));
  EXPECT_FALSE(pairing::is_locked_out(b));
  clock.advance(1s);  // exactly 60 s after the window opened: still inside
  EXPECT_TRUE(pairing::is_locked_out(a));
  clock.advance(1ns);
  EXPECT_FALSE(pairing::is_locked_out(a));
  pairing::record_failure(a);  // the first of a new window
  EXPECT_FALSE(pairing::is_locked_out(a));
  for (int i = 0; i < 9; ++i) pairing::record_failure(a);
  EXPECT_TRUE(pairing::is_locked_out(a));
}

TEST(GateLockout, WrongCodeAfterTheWindowStartsANewCount) {
  ManualGateClock clock;
  const Address a = boost::asio::ip::make_address("10.2.0.1");
  for (int i = 0; i < 5; ++i) pairing::record_failure(a);
  // Nothing asks is_locked_out between the two batches, so record_failure itself has to drop the
  // expired count.
  clock.advance(61s);
  for (int i = 0; i < 9; ++i) pairing::record_failure(a);
  EXPECT_FALSE(pairing::is_locked_out(a));  // 9 in this window, not 14
}

// Gives each n its own IPv6 address by writing n big-endian into the last four bytes: 258 becomes
// fd00::102. Being IPv6, these never coincide with the 10.x addresses above.
Address address_number(std::uint32_t n) {
  return boost::asio::ip::address_v6(
      [n] {
        boost::asio::ip::address_v6::bytes_type bytes{};
        bytes[0] = 0xfd;
        bytes[12] = static_cast<unsigned char>(n >> 24);
        bytes[13] = static_cast<unsigned char>(n >> 16);
        bytes[14] = static_cast<unsigned char>(n >> 8);
        bytes[15] = static_cast<unsigned char>(n);
        return bytes;
      }());
}

// Emptying the whole table when it is full let anyone with enough addresses
// (one IPv6 prefix has plenty) wipe every lockout in force.
TEST(GateLockout, FloodOfNewAddressesDoesNotLiftALockoutInForce) {
  ManualGateClock clock;
  const Address stale = address_number(0);
  pairing::record_failure(stale);
  clock.advance(61s);
  const Address locked = address_number(1);
  for (int i = 0; i < 10; ++i) pairing::record_failure(locked);
  std::uint32_t next = 2;
  while (pairing::failure_entry_count() < pairing::kMaxFailureEntries) {
    pairing::record_failure(address_number(next++));
    // Gives the entries different ages, so that "oldest" means something. Addresses 2 to 999 share
    // one time, and the 3000 newcomers below are enough to push out that whole batch however ties
    // are broken. The steps stay tiny because the lockout under test must not run out of its 60 s
    // meanwhile.
    if (next % 1000 == 0) clock.advance(1ms);
  }
  // Stops here if the lockout is not in force, since the checks after the flood would then prove
  // nothing.
  ASSERT_TRUE(pairing::is_locked_out(locked));

  // Full: the expired entry goes first, then the oldest that is not locked.
  for (int i = 0; i < 3000; ++i) pairing::record_failure(address_number(next++));
  EXPECT_EQ(pairing::failure_entry_count(), pairing::kMaxFailureEntries);
  EXPECT_TRUE(pairing::is_locked_out(locked));

  // The first flood address was dropped: nine more failures do not lock it.
  for (int i = 0; i < 9; ++i) pairing::record_failure(address_number(2));
  EXPECT_FALSE(pairing::is_locked_out(address_number(2)));
  // A recent one was kept: its nine more make ten.
  for (int i = 0; i < 9; ++i) pairing::record_failure(address_number(next - 1));
  // next was incremented after its last use, so next - 1 is the newest flood address.
  EXPECT_TRUE(pairing::is_locked_out(address_number(next - 1)));
}

}  // namespace
