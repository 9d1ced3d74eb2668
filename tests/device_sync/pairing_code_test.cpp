/*
 * Checks the text a device offers for pairing, the address hints kept for a paired device, and the
 * timed window during which a pairing secret is accepted. Codes and hints both end up as a peer
 * address with an optional relay and a list of direct addresses, but a code sorts that list while
 * hints keep their stored order. The window is state shared by the whole process: opening it
 * yields the secret, and consuming it with that secret closes it. The window test therefore clears
 * it before and after its own steps.
 */
#include "device_sync/pairing_code.hpp"

#include <gtest/gtest.h>

namespace {

using namespace device_sync::pairing;
using device_sync::transport::format_socket_addr;

const std::string kId(64, 'a');
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Renders the direct addresses in the order they are held, so comparing the result checks sorting
// and removal of duplicates too.
std::vector<std::string> texts(const device_sync::transport::PeerAddr& peer) {
  std::vector<std::string> out;
  for (const auto& a : peer.direct) out.push_back(format_socket_addr(a));
  return out;
}

TEST(PairingCode, ParsesAnyWhitespaceAndSortsAndDedupesAddresses) {
  auto code = parse_pairing_code("  " + kId + "\t http://127.0.0.1:3340/\n" + kSecret +
                                 "  10.0.0.2:9  [::1]:7 10.0.0.2:9 10.0.0.1:9 \n");
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(code->peer.device_id, kId);
  EXPECT_EQ(code->peer.relay_url->text, "http://127.0.0.1:3340/");
  EXPECT_EQ(code->peer.relay_url->port, 3340);
  EXPECT_EQ(code->secret, kSecret);
  EXPECT_EQ(texts(code->peer), (std::vector<std::string>{"10.0.0.1:9", "10.0.0.2:9", "[::1]:7"}));
}

TEST(PairingCode, FormatWithoutAddressesEndsInASpaceAndParsesBack) {
  const std::string text = format_pairing_code(kId, "http://relay.example:80/", kSecret, {});
  // With a relay, the separator after the secret stays even when no address follows it. Parsing
  // must tolerate that trailing space.
  EXPECT_EQ(text, kId + " http://relay.example:80/ " + kSecret + " ");
  auto code = parse_pairing_code(text);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_TRUE(code->peer.direct.empty());
}

// A computer without a relay offers a code of its id, secret and addresses;
// one with a relay still offers (and reads) the relay in its place.
TEST(PairingCode, ACodeWithoutARelayNamesItsAddressesAndParsesBack) {
  const auto addr = device_sync::transport::parse_socket_addr("192.168.1.7:4100").value();
  const std::string text = format_pairing_code(kId, std::nullopt, kSecret, {addr});
  // The field after the id is a secret here and a relay in the second half of this test, so the
  // parser has to tell the two apart by their content.
  EXPECT_EQ(text, kId + " " + kSecret + " 192.168.1.7:4100");
  auto code = parse_pairing_code(text);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_FALSE(code->peer.relay_url.has_value());
  EXPECT_EQ(code->secret, kSecret);
  EXPECT_EQ(texts(code->peer), std::vector<std::string>{"192.168.1.7:4100"});
  auto with_relay = parse_pairing_code(format_pairing_code(kId, std::string("http://10.0.0.9:3340/"), kSecret, {addr}));
  ASSERT_TRUE(with_relay.ok()) << with_relay.error();
  EXPECT_EQ(with_relay->peer.relay_url->text, "http://10.0.0.9:3340/");
  EXPECT_EQ(texts(with_relay->peer), std::vector<std::string>{"192.168.1.7:4100"});
}

// The stored addresses keep their order: the one last reached is tried first.
TEST(AddressHints, TheStoredOrderIsKept) {
  auto peer = parse_address_hints(kId, std::nullopt, std::string(R"(["10.0.0.9:5","10.0.0.1:5","10.0.0.9:5"])"));
  ASSERT_TRUE(peer.ok()) << peer.error();
  EXPECT_EQ(texts(*peer), (std::vector<std::string>{"10.0.0.9:5", "10.0.0.1:5"}));
}

TEST(PairingCode, RefusesEachBrokenField) {
  // The cases follow the fields from left to right. An id in capitals is refused, an address needs
  // a port, and 70000 is above the highest port, 65535. After a relay the next field is read as
  // the secret, so an address standing there is reported as a bad secret and not as a missing one.
  struct Case {
    std::string code;
    std::string error_prefix;
  } cases[] = {
      {"", "pairing code missing device id"},
      {"   \n", "pairing code missing device id"},
      {"abc", "invalid device id in pairing code: "},
      {std::string(64, 'A'), "invalid device id in pairing code: "},
      {kId, "pairing code missing secret"},
      {kId + " " + kSecret, "pairing code has neither a relay nor an address"},
      {kId + " ftp://x/", "invalid relay url in pairing code: "},
      {kId + " http://:80/", "invalid relay url in pairing code: "},
      {kId + " http://127.0.0.1:3340/", "pairing code missing secret"},
      {kId + " http://127.0.0.1:3340/ 10.0.0.1:9", "invalid secret in pairing code: "},
      {kId + " http://127.0.0.1:3340/ " + kSecret + " 10.0.0.1", "invalid address in pairing code: "},
      {kId + " http://127.0.0.1:3340/ " + kSecret + " 10.0.0.1:70000", "invalid address in pairing code: "},
  };
  for (const auto& c : cases) {
    auto code = parse_pairing_code(c.code);
    ASSERT_FALSE(code.ok()) << c.code;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // after the prefix is left open.
    EXPECT_EQ(code.error().rfind(c.error_prefix, 0), 0u) << c.code << " -> " << code.error();
  }
}

TEST(AddressHints, FormatAndParseKeepEachPartIndependent) {
  auto a = device_sync::transport::parse_socket_addr("192.168.1.5:4000").value();
  auto none = format_address_hints(std::nullopt, {});
  EXPECT_FALSE(none.relay_part);
  EXPECT_FALSE(none.address_part);  // never "[]"
  auto both = format_address_hints(std::string("http://r:1/"), {a});
  // The address part is the text of a JSON array, the same form that parse_address_hints reads
  // back.
  EXPECT_EQ(*both.address_part, "[\"192.168.1.5:4000\"]");

  const std::string nothing =
      "no address on record for this device yet -- it needs to successfully reconnect at least once (e.g. "
      "re-pairing) before it can be reached for sync";
  EXPECT_EQ(parse_address_hints(kId, std::nullopt, std::nullopt).error(), nothing);
  // Stored text that is not an array counts as no address at all and gives the same message as an
  // absent value.
  EXPECT_EQ(parse_address_hints(kId, std::nullopt, std::string("{\"not\":\"array\"}")).error(), nothing);
  // An unreadable entry is skipped and the others survive, whereas the unreadable relay below
  // turns the whole result into an error.
  auto mixed = parse_address_hints(kId, std::nullopt, std::string("[\"bogus\",\"192.168.1.5:4000\"]"));
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(texts(*mixed), (std::vector<std::string>{"192.168.1.5:4000"}));
  EXPECT_EQ(parse_address_hints(kId, std::string("nope"), std::nullopt).error().rfind("stored relay url is invalid: ", 0),
            0u);
}

TEST(PairingWindow, OpenForUnderThreeHundredSecondsAndClosedAfterOnePairing) {
  clear_pairing_window_for_test();
  EXPECT_FALSE(pairing_window_open());
  const std::string secret = open_pairing_window();
  EXPECT_EQ(secret.size(), kSecretHexDigits);
  EXPECT_TRUE(pairing_window_open());

  // The first argument is the age of the window: 299.9 seconds is still open, exactly 300 is
  // closed.
  set_pairing_window_for_test(std::chrono::milliseconds(299'900), secret);
  EXPECT_TRUE(pairing_window_open());
  set_pairing_window_for_test(std::chrono::seconds(300), secret);
  EXPECT_FALSE(pairing_window_open());
  // Even the right secret is refused once the window has expired.
  EXPECT_FALSE(consume_pairing_window(secret));

  // The window has to be set up afresh, because the one above had expired.
  set_pairing_window_for_test(std::chrono::seconds(1), secret);
  EXPECT_FALSE(consume_pairing_window(std::string(kSecretHexDigits, '0')));
  EXPECT_TRUE(pairing_window_open());  // a wrong guess does not use the window up
  EXPECT_TRUE(consume_pairing_window(secret));
  EXPECT_FALSE(pairing_window_open());
  EXPECT_FALSE(consume_pairing_window(secret));  // one device per window
  clear_pairing_window_for_test();
}

}  // namespace
