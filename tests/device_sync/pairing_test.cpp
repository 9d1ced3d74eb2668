// Pairing between the running device sync (the acceptor, with its own
// database and key file) and other devices' endpoints in the same process,
// all on loopback through an in-process relay.
#include "device_sync/pairing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/service.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "test_support.hpp"

namespace {

using namespace device_sync;
using test_support::ScopedEnv;

// Runs one device sync service as the acceptor and plays the other devices as bare endpoints in
// the same process. The service is reached through free functions such as start, stop and
// running_endpoint, so there is one per process and each test must leave it stopped. Each side
// writes to its own database, which lets a test check separately what either of them recorded.
class Pairing : public ::testing::Test {
 public:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the relay's URL is known only after it has
    // started. The environment below is set from that URL, and before start() is called.
    relay = transport::RelayServer::start("127.0.0.1", 0).value();
    relay_env = std::make_unique<ScopedEnv>(kRelaysEnv, relay->url());
    key_env = std::make_unique<ScopedEnv>("VELLUMARK_DEVICE_KEY_FILE", vault.dir().str("device.key"));
    for (const auto& db : {acceptor_db, initiator_db, third_db}) {
      auto r = db::initialize_schema(db);
      ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
    }
    // A window left open by an earlier test would let a device pair where a refusal is expected.
    pairing::clear_pairing_window_for_test();
    auto started = start(acceptor_db);
    ASSERT_TRUE(started.ok()) << started.error();
    // The test does not choose the acceptor's key, so the id is read from the running endpoint.
    acceptor_id = running_endpoint().value()->id();
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the relay, the environment
    // settings and the vault still exist while the service stops.
    stop();
    pairing::clear_pairing_window_for_test();
  }
  // Each call generates a new key and so a device with a new id, bound to loopback and using the
  // fixture's relay.
  std::shared_ptr<transport::Endpoint> other_device() {
    transport::EndpointOptions options;
    options.key = identity::generate();
    options.bind_address = "127.0.0.1";
    options.relays = {transport::parse_relay_url(relay->url()).value()};
    auto ep = transport::Endpoint::bind(std::move(options)).value();
    // EXPECT is needed here because the ASSERT macros return without a value, which a function
    // returning a pointer cannot do.
    EXPECT_TRUE(ep->wait_home_relay(std::chrono::seconds(10)));
    return ep;
  }
  // Builds a code whose id, relay and addresses are those of the running acceptor, so the secret
  // and the state of the window decide whether pairing succeeds.
  std::string code_with_secret(const std::string& secret) {
    auto ep = running_endpoint().value();
    return pairing::format_pairing_code(ep->id(), ep->home_relay()->text, secret, ep->direct_addresses());
  }

  // Declared first because the database paths below are initialised from it, and so destroyed
  // last. The environment settings come after the relay and are therefore released before it.
  test_support::TempVault vault;
  std::string acceptor_db = vault.db_path();
  std::string initiator_db = vault.dir().str("initiator.db");
  std::string third_db = vault.dir().str("third.db");
  std::unique_ptr<transport::RelayServer> relay;
  std::unique_ptr<ScopedEnv> relay_env, key_env;
  std::string acceptor_id;
};

TEST_F(Pairing, CodeFromAnOpenWindowPairsBothSidesWithHints) {
  const std::string code = pairing::start_device_pairing().value();
  auto initiator = other_device();
  // One call covers both sides: it records the acceptor in the database passed here, while the
  // running service records the initiator in its own.
  auto paired = pairing::pair_with_code_on(*initiator, initiator_db, code, std::string("laptop"));
  ASSERT_TRUE(paired.ok()) << paired.error();
  EXPECT_EQ(*paired, acceptor_id);
  EXPECT_TRUE(db::is_device_paired(initiator_db, acceptor_id).value());
  EXPECT_EQ(db::list_paired_devices(initiator_db).value()[0]["label"], "laptop");
  // The acceptor recorded the initiator, without a label, with the hints it sent.
  ASSERT_TRUE(db::is_device_paired(acceptor_db, initiator->id()).value());
  auto hints = db::get_paired_device_addr(acceptor_db, initiator->id()).value();
  // Both devices use the fixture's relay, so the URL the initiator sent equals the relay's own.
  EXPECT_EQ(hints->relay_url, relay->url());
  EXPECT_TRUE(hints->direct_addresses.has_value());
  EXPECT_TRUE(db::list_paired_devices(acceptor_db).value()[0]["label"].is_null());

  // A paired device reconnects without a window.
  EXPECT_FALSE(pairing::pairing_window_open());
  // The code still carries the spent secret. It succeeds because the acceptor already has a row
  // for this device.
  EXPECT_TRUE(pairing::pair_with_code_on(*initiator, initiator_db, code, std::nullopt).ok());
}

// Without the one-time secret anyone who saw the device id could pair; and
// the initiator used to record the acceptor before hearing its refusal.
TEST_F(Pairing, RefusedPairingsLeaveNoRowOnEitherSide) {
  struct Case {
    const char* name;
    // The fixture is passed in so that a lambda without captures can build its code after the loop
    // has cleared the window.
    std::function<std::string(Pairing&)> code;
  } cases[] = {
      {"wrong secret",
       [](Pairing& t) {
         (void)pairing::start_device_pairing();
         // The window is open, but its secret is not this run of zeros.
         return t.code_with_secret(std::string(pairing::kSecretHexDigits, '0'));
       }},
      {"window expired",
       [](Pairing& t) {
         // The secret matches the window's. The age of 300 seconds is the sole reason for the
         // refusal.
         const std::string secret = std::string(pairing::kSecretHexDigits, 'a');
         pairing::set_pairing_window_for_test(std::chrono::seconds(300), secret);
         return t.code_with_secret(secret);
       }},
      {"no window ever opened",
       [](Pairing& t) { return t.code_with_secret(std::string(pairing::kSecretHexDigits, 'b')); }},
  };
  for (const auto& c : cases) {
    pairing::clear_pairing_window_for_test();
    auto initiator = other_device();
    auto paired = pairing::pair_with_code_on(*initiator, initiator_db, c.code(*this), std::nullopt);
    ASSERT_FALSE(paired.ok()) << c.name;
    // The three cases share this wording, so the message does not tell a wrong secret from an
    // expired or absent window.
    EXPECT_NE(paired.error().find("not paired and no pairing window open"), std::string::npos)
        << c.name << ": " << paired.error();
    // The cases share initiator_db, so a row written by one of them would also show up in those
    // after it.
    EXPECT_FALSE(db::is_device_paired(initiator_db, acceptor_id).value()) << c.name;
    EXPECT_FALSE(db::is_device_paired(acceptor_db, initiator->id()).value()) << c.name;
  }
}

TEST_F(Pairing, WindowClosesAfterTheFirstDevicePaired) {
  const std::string code = pairing::start_device_pairing().value();
  auto first = other_device();
  ASSERT_TRUE(pairing::pair_with_code_on(*first, initiator_db, code, std::nullopt).ok());
  auto second = other_device();
  // The second device gets its own database, because initiator_db already holds the acceptor from
  // the first pairing and would make the last check below fail.
  auto again = pairing::pair_with_code_on(*second, third_db, code, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(db::is_device_paired(acceptor_db, second->id()).value());
  EXPECT_FALSE(db::is_device_paired(third_db, acceptor_id).value());
}

TEST_F(Pairing, CodeNamingAnotherDeviceIsRefusedBeforeAnyRecord) {
  const std::string code = pairing::start_device_pairing().value();
  const std::string impostor = identity::generate().device_id();
  auto initiator = other_device();
  // The id takes up the first 64 characters of a code. Replacing them keeps the acceptor's relay,
  // secret and addresses, so the dial reaches a device whose id is not the one named.
  auto paired = pairing::pair_with_code_on(*initiator, initiator_db, impostor + code.substr(64), std::nullopt);
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().rfind("failed to connect: ", 0), 0u) << paired.error();
  EXPECT_TRUE(db::list_paired_devices(initiator_db).value().empty());
  // The connection failed before the secret could be used, so the window still waits for the right
  // device.
  EXPECT_TRUE(pairing::pairing_window_open());
}

// The running service serves its blob store beside the database, and only
// to paired devices.
TEST_F(Pairing, BlobsAreServedToPairedDevicesOnly) {
  auto handles = running_handles().value();
  EXPECT_EQ(handles.blobs_client->folder(), vault.dir().path() / "device-sync-blobs");
  EXPECT_TRUE(std::filesystem::exists(vault.dir().path() / "device-sync-blobs" / "blobs.db"));
  const auto file = vault.dir().path() / "shared.md";
  test_support::write_file(file, "a note both computers keep");
  const auto hash = handles.blobs_client->add_in_place(file).value();
  // No relay is given, so the dials and downloads below have the direct addresses alone to go by.
  transport::PeerAddr acceptor{acceptor_id, std::nullopt, handles.endpoint->direct_addresses()};

  auto stranger = other_device();
  auto conn = stranger->dial(acceptor, blobs::kBlobsAlpn);
  // Dialling succeeds even for a stranger. The refusal comes afterwards, as a close sent by the
  // acceptor with a code and a reason, which is why closed() is checked next.
  ASSERT_TRUE(conn.ok()) << conn.error();
  const auto refused = conn->closed();
  EXPECT_TRUE(refused.application && refused.by_peer);
  EXPECT_EQ(refused.code, 1u);
  EXPECT_EQ(refused.reason, "not a paired device");
  auto stranger_store = blobs::Store::open(vault.dir().path() / "stranger-blobs", std::string(64, 'a')).value();
  EXPECT_FALSE(stranger_store->download(*stranger, acceptor, hash).ok());
  // A refused download must not leave a partial entry in the receiving store.
  EXPECT_EQ(stranger_store->status(hash), blobs::Status::Absent);

  const std::string code = pairing::start_device_pairing().value();
  auto initiator = other_device();
  ASSERT_TRUE(pairing::pair_with_code_on(*initiator, initiator_db, code, std::nullopt).ok());
  auto store = blobs::Store::open(vault.dir().path() / "initiator-blobs", std::string(64, 'a')).value();
  // The address and hash are the same as in the refused download. What differs is that this device
  // has paired first.
  auto fetched = store->download(*initiator, acceptor, hash);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(store->status(hash), blobs::Status::Complete);
}

TEST_F(Pairing, PeerAddressIsLearnedFromItsConnection) {
  auto peer = other_device();
  // The row is written directly and without hints, since a real pairing would have sent them. An
  // address found later must therefore come from the open connection.
  ASSERT_TRUE(db::upsert_paired_device(acceptor_db, peer->id(), std::nullopt, std::nullopt, std::nullopt).ok());
  transport::PeerAddr acceptor{acceptor_id, std::nullopt, running_endpoint().value()->direct_addresses()};
  auto conn = peer->dial(acceptor, kPairingAlpn);
  ASSERT_TRUE(conn.ok()) << conn.error();
  learn_peer_address_in_background(acceptor_db, peer->id());
  std::optional<std::string> learned;
  // Learning runs in the background, so the row is polled up to 300 times with 20 ms between
  // reads, about six seconds in all. The connection stays open until the checks are done.
  for (int i = 0; i < 300 && !learned; ++i) {
    learned = db::get_paired_device_addr(acceptor_db, peer->id()).value()->direct_addresses;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(learned.has_value());
  // The stored value is the text of a list, so the peer's address is searched for within it.
  EXPECT_NE(learned->find(transport::format_socket_addr(peer->local_addr())), std::string::npos) << *learned;
  conn->close(0, "done");
}

TEST_F(Pairing, ConnectErrorNamesWhatWasDialledAndWhatTheEndpointKnows) {
  auto endpoint = running_endpoint().value();
  const std::string stranger = identity::generate().device_id();
  // The id was generated just now, so the endpoint has no view of it and the last part reads none.
  EXPECT_EQ(describe_connect_error(*endpoint, transport::PeerAddr{stranger, std::nullopt, {}}, "no route"),
            "no route [dialed relay=none direct=[]; endpoint's view of peer: none]");
  transport::PeerAddr peer{stranger, transport::parse_relay_url("http://10.0.0.1:3340/").value(),
                           {transport::parse_socket_addr("[::1]:9").value(),
                            transport::parse_socket_addr("10.0.0.2:7").value()}};
  transport::normalize_addresses(peer.direct);
  EXPECT_EQ(describe_connect_error(*endpoint, peer, "timed out"),
            "timed out [dialed relay=http://10.0.0.1:3340/ direct=[10.0.0.2:7, [::1]:9]; endpoint's view of peer: none]");

  // A database path without a folder keeps its blobs in the working directory.
  EXPECT_EQ(blob_store_folder("memory.db"), std::filesystem::path("device-sync-blobs"));
  EXPECT_EQ(blob_store_folder("/data/vault/memory.db"), std::filesystem::path("/data/vault/device-sync-blobs"));
}

TEST_F(Pairing, OverlappingStartsBindOneEndpointAndStopEndsIt) {
  // SetUp has already started the service. It must be off here so that the two starts race to
  // bind.
  stop();
  // The count covers the whole process, including SetUp and the other tests, so only the
  // difference from this point means anything.
  const std::size_t before = transport::Endpoint::bind_count();
  auto one = std::async(std::launch::async, [&] { return start(acceptor_db); });
  auto two = std::async(std::launch::async, [&] { return start(acceptor_db); });
  EXPECT_TRUE(one.get().ok());
  EXPECT_TRUE(two.get().ok());
  EXPECT_EQ(transport::Endpoint::bind_count() - before, 1u);
  EXPECT_TRUE(start(acceptor_db).ok());  // running: nothing new
  EXPECT_EQ(transport::Endpoint::bind_count() - before, 1u);

  // Capturing covers both stops, so the single expected line shows that the second one printed
  // nothing.
  test_support::CaptureStdout out;
  stop();
  stop();  // off: silent
  EXPECT_EQ(out.finish(), "[Vellumark] device sync stopped\n");
  EXPECT_FALSE(is_running());
  EXPECT_EQ(running_endpoint().error(), "device sync is not enabled — call enable_device_sync first");
  EXPECT_EQ(pairing::start_device_pairing().error(), "device sync is not enabled — call enable_device_sync first");
}

TEST_F(Pairing, RetiredVersionRefusesStartEvenWhileRunning) {
  set_retired_check([] { return true; });
  auto started = start(acceptor_db);
  // The hook is global and is reset before the first ASSERT, because a failing ASSERT leaves the
  // test at once and would keep later starts refused.
  set_retired_check(nullptr);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().rfind("This version of Rodazavur Adure has been retired", 0), 0u);
  // The refusal applies to the new start and leaves the service from SetUp running.
  EXPECT_TRUE(is_running());
}

}  // namespace
