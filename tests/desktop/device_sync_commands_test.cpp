// The pairing and device sync bodies on loopback: this process's device
// sync (started through the commands) and other devices' endpoints, all
// reaching each other through an in-process relay.
#include "desktop/commands/device_sync.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/paired_devices.hpp"
#include "db/settings.hpp"
#include "db/watch_roots.hpp"
#include "desktop/commands/pairing.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/pairing.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/service.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/router.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "../db/db_test_util.hpp"
#include "body_fixture.hpp"

namespace {

using common::Json;
using desktop_test::err;
using desktop_test::ok;
using test_support::ScopedEnv;
namespace cmd = desktop::commands;
namespace ds = device_sync;

constexpr const char* kNotEnabled = "device sync is not enabled \u2014 call enable_device_sync first";

// Another computer: its own key, database and pairing protocol.
struct OtherDevice {
  // The router is set only for a device that accepts pairings. One that only starts them has just
  // the endpoint.
  std::shared_ptr<ds::transport::Endpoint> endpoint;
  std::shared_ptr<ds::transport::Router> router;
  // Shuts the router down before the members are released, so it no longer serves connections
  // while the endpoint goes away.
  ~OtherDevice() {
    if (router) router->shutdown();
  }
};

// Device sync and the pairing window belong to the process, not to an object, so each test has to
// start with both off and leave them off. The relay, the key file and both databases are private
// to one test.
class DeviceSyncCommands : public desktop_test::BodyDb {
 protected:
  void SetUp() override {
    BodyDb::SetUp();
    // Port 0 lets the system pick a free port, so the address is known only from url().
    relay_ = ds::transport::RelayServer::start("127.0.0.1", 0).value();
    // Set before any test enables sync, because the relay is picked up when sync starts.
    relay_env_ = std::make_unique<ScopedEnv>(ds::kRelaysEnv, relay_->url());
    other_db_ = dir().string() + "/other.db";
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(other_db_).ok());
    ds::pairing::clear_pairing_window_for_test();
  }
  // Runs before the fixture's members are destroyed, so sync stops while its relay, key path and
  // database still exist.
  void TearDown() override {
    ds::stop();
    ds::pairing::clear_pairing_window_for_test();
  }
  // Builds a second computer inside this process. With accepting set it also answers pairing
  // requests and records them in other_db_; otherwise it can only start a pairing.
  std::unique_ptr<OtherDevice> other_device(bool accepting) {
    auto device = std::make_unique<OtherDevice>();
    ds::transport::EndpointOptions options;
    // A fresh key gives the device its own id. Using the key file would give it the same identity
    // as this process.
    options.key = ds::identity::generate();
    options.bind_address = "127.0.0.1";
    options.relays = {ds::transport::parse_relay_url(relay_->url()).value()};
    device->endpoint = ds::transport::Endpoint::bind(std::move(options)).value();
    // code_of reads the home relay without checking for one, so the connection has to be up before
    // the device is handed out.
    EXPECT_TRUE(device->endpoint->wait_home_relay(std::chrono::seconds(10)));
    if (accepting) {
      device->router = std::make_shared<ds::transport::Router>(device->endpoint);
      device->router->add(ds::kPairingAlpn, std::make_shared<ds::PairingProtocol>(other_db_, device->endpoint));
      device->router->spawn();
    }
    return device;
  }
  // Builds a code by hand, so a test can pair a real device's address with any secret, including
  // one that no window holds.
  std::string code_of(const OtherDevice& device, const std::string& secret) const {
    return ds::pairing::format_pairing_code(device.endpoint->id(), device.endpoint->home_relay()->text, secret,
                                            device.endpoint->direct_addresses());
  }
  // The stored value, "<none>" without a row.
  std::string setting() {
    auto conn = db_test::open(db());
    return db_test::one(conn, "SELECT value FROM app_settings WHERE key = 'device_sync_enabled'");
  }

  test_support::ScopedEnv key_env_{"VELLUMARK_DEVICE_KEY_FILE", (vault_.dir().path() / "device.key").string()};
  std::unique_ptr<ds::transport::RelayServer> relay_;
  std::unique_ptr<ScopedEnv> relay_env_;
  std::string other_db_;
};

// The state before anything was enabled: pairing refused, nothing resumed, yet a usable device id
// to show.
TEST_F(DeviceSyncCommands, WhileOffPairingIsRefusedAndTheStatusKeepsItsId) {
  EXPECT_EQ(err(cmd::start_device_pairing()), kNotEnabled);
  // The check for running sync comes before the code is parsed, so an empty, a blank and a
  // malformed code all get the same answer.
  for (const char* code : {"", "   ", "not a code"}) EXPECT_EQ(err(cmd::pair_device(db(), code, std::nullopt)), kNotEnabled);
  EXPECT_EQ(ok(cmd::resume_device_sync_if_enabled(db())), false);

  const Json status = ok(cmd::get_device_sync_status());
  EXPECT_EQ(status["enabled"], false);
  EXPECT_TRUE(ds::identity::is_device_id(status["own_device_id"].get<std::string>())) << status;
  // Asking twice gives the same id, so reading the status must not create a new identity each
  // time.
  EXPECT_EQ(ok(cmd::get_device_sync_status()), status);

  // Disabling is accepted while sync is off and still stores "0", where no value need have been
  // before.
  EXPECT_TRUE(ok(cmd::disable_device_sync([&] { return common::Result<std::string, std::string>(db()); })).is_null());
  EXPECT_EQ(setting(), "0");
}

// Two enables at once used to build two endpoints, the later replacing the
// earlier without its shutdown.
TEST_F(DeviceSyncCommands, EnableStartsOnceStoresTheSettingAndDisableStops) {
  // The counter covers the whole process and earlier tests add to it, so only the difference is
  // compared.
  const std::size_t binds = ds::transport::Endpoint::bind_count();
  auto one = std::async(std::launch::async, [&] { return cmd::enable_device_sync(db()); });
  auto two = std::async(std::launch::async, [&] { return cmd::enable_device_sync(db()); });
  EXPECT_TRUE(ok(one.get()).is_null());
  EXPECT_TRUE(ok(two.get()).is_null());
  // Both calls report success but only one endpoint is bound: the later one finds sync running and
  // starts nothing.
  EXPECT_EQ(ds::transport::Endpoint::bind_count() - binds, 1u);
  EXPECT_EQ(setting(), "1");
  EXPECT_EQ(ok(cmd::resume_device_sync_if_enabled(db())), true);
  EXPECT_EQ(ds::transport::Endpoint::bind_count() - binds, 1u);
  EXPECT_EQ(ok(cmd::get_device_sync_status())["enabled"], true);

  // A poisoned context still stops sync first and leaves the setting.
  test_support::CaptureStdout quiet;
  // The database path is passed as a function because it comes from the context, which may fail.
  // Sync is stopped before the function's error is returned, and with no path the stored "1"
  // cannot be changed.
  EXPECT_EQ(err(cmd::disable_device_sync(
                [] { return common::Result<std::string, std::string>(common::Err(std::string("poisoned"))); })),
            "poisoned");
  EXPECT_FALSE(ds::is_running());
  EXPECT_EQ(setting(), "1");
  // The setting is still "1", so resuming starts sync again and the disable after it has something
  // to stop.
  EXPECT_EQ(ok(cmd::resume_device_sync_if_enabled(db())), true);
  EXPECT_TRUE(ok(cmd::disable_device_sync([&] { return common::Result<std::string, std::string>(db()); })).is_null());
  EXPECT_EQ(setting(), "0");
  EXPECT_EQ(ok(cmd::get_device_sync_status())["enabled"], false);
}

TEST_F(DeviceSyncCommands, FailedStartsLeaveTheSettingAsItWas) {
  // The check is process state, so it is put back right after the call, ahead of the expectations.
  // Left in place, it would refuse later starts too.
  ds::set_retired_check([] { return true; });
  const std::string retired = err(cmd::enable_device_sync(db()));
  ds::set_retired_check(nullptr);
  EXPECT_EQ(retired,
            "This version of Rodazavur Adure has been retired, so device sync is turned off. Update to the latest "
            "version to use it.");
  // No row at all, not even "0": the setting is written only after a successful start.
  EXPECT_EQ(setting(), "<none>");

  ScopedEnv unreadable_key("VELLUMARK_DEVICE_KEY_FILE", dir().string());  // a folder, not a key
  // Written straight to the store, so that resume attempts a start and fails on the key. The
  // user's choice must survive that failure.
  ASSERT_TRUE(db::set_device_sync_enabled(db(), true).ok());
  EXPECT_FALSE(cmd::resume_device_sync_if_enabled(db()).ok());
  EXPECT_EQ(setting(), "1");
  EXPECT_FALSE(ds::is_running());
}

// A desktop user has no way to set the variable: sync must start without a
// relay, the code then name the direct addresses only, and the relays the
// user enters be kept in the settings.
TEST_F(DeviceSyncCommands, EnablesWithoutARelayAndKeepsTheRelaysTheUserEnters) {
  ScopedEnv no_relays(ds::kRelaysEnv, std::string());
  ASSERT_TRUE(ok(cmd::enable_device_sync(db())).is_null());
  const std::string code = ok(cmd::start_device_pairing())["pairing_code"];
  EXPECT_EQ(code.find("http"), std::string::npos) << code;
  auto parsed = ds::pairing::parse_pairing_code(code);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // With no relay in the code, the pairing below can reach this process only through the direct
  // addresses.
  EXPECT_FALSE(parsed->peer.relay_url.has_value());
  auto initiator = other_device(false);
  auto paired = ds::pairing::pair_with_code_on(*initiator->endpoint, other_db_, code, std::nullopt);
  ASSERT_TRUE(paired.ok()) << paired.error();

  EXPECT_EQ(ok(cmd::get_device_sync_relays(db())), (Json{{"relays", ""}, {"environment", nullptr}}));
  // A refused list is not stored, as the unchanged value below shows.
  EXPECT_NE(err(cmd::set_device_sync_relays(db(), "not-a-url")).find("invalid relay URL 'not-a-url'"),
            std::string::npos);
  EXPECT_EQ(ok(cmd::get_device_sync_relays(db()))["relays"], "");
  // Entries are trimmed and empty ones dropped, so the address followed by " ,\n" is stored as the
  // address alone.
  const Json set = ok(cmd::set_device_sync_relays(db(), relay_->url() + " ,\n"));
  EXPECT_EQ(set["relays"], relay_->url());
  EXPECT_TRUE(ds::is_running()) << "restarted with the relay";
  EXPECT_NE(ok(cmd::start_device_pairing())["pairing_code"].get<std::string>().find(relay_->url()), std::string::npos);
  {
    // The environment's value is reported beside the stored one, so the page can show both. The
    // inner block limits it to this one call.
    ScopedEnv overriding(ds::kRelaysEnv, std::string("http://127.0.0.1:9/"));
    EXPECT_EQ(ok(cmd::get_device_sync_relays(db()))["environment"], "http://127.0.0.1:9/");
  }
}

// Here this process offers the code and the other computer starts the pairing, the reverse of the
// next test.
TEST_F(DeviceSyncCommands, OfferedCodePairsTheOtherComputer) {
  ASSERT_TRUE(cmd::enable_device_sync(db()).ok());
  const Json offer = ok(cmd::start_device_pairing());
  EXPECT_EQ(offer["expires_in_secs"], 300);
  auto initiator = other_device(false);
  auto paired = ds::pairing::pair_with_code_on(*initiator->endpoint, other_db_, offer["pairing_code"], std::nullopt);
  ASSERT_TRUE(paired.ok()) << paired.error();
  auto listed = ok(cmd::list_paired_devices(db()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["device_id"], initiator->endpoint->id());
  EXPECT_TRUE(listed[0]["revoked_at"].is_null());

  // Unpairing marks the row and keeps it: the list still has one entry, now with revoked_at set.
  // An unknown id is accepted without an error.
  EXPECT_TRUE(ok(cmd::unpair_device(db(), initiator->endpoint->id())).is_null());
  EXPECT_TRUE(ok(cmd::unpair_device(db(), "no-such-device")).is_null());
  listed = ok(cmd::list_paired_devices(db()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0]["revoked_at"].is_null());
}

// A refused pairing used to be recorded here and shown as paired.
TEST_F(DeviceSyncCommands, PairDeviceRecordsTheOtherComputerOnlyWhenItAccepted) {
  ASSERT_TRUE(cmd::enable_device_sync(db()).ok());
  auto acceptor = other_device(true);
  // With sync on, the code is parsed before any connection is made. A blank one lacks the device
  // id, and a bare id lacks the secret.
  EXPECT_EQ(err(cmd::pair_device(db(), " ", std::nullopt)), "pairing code missing device id");
  EXPECT_EQ(err(cmd::pair_device(db(), acceptor->endpoint->id(), std::nullopt)), "pairing code missing secret");

  // The secret passes the parser but no window is open, so the refusal comes from the other
  // computer, and nothing may be recorded here.
  const std::string refused = err(cmd::pair_device(db(), code_of(*acceptor, std::string(32, 'a')), std::nullopt));
  EXPECT_NE(refused.find("not paired and no pairing window open"), std::string::npos) << refused;
  EXPECT_TRUE(ok(cmd::list_paired_devices(db())).empty());

  // The window belongs to the process, so opening it here also opens it for the other device's
  // pairing protocol.
  const std::string secret = ds::pairing::open_pairing_window();
  auto paired = ok(cmd::pair_device(db(), "\n " + code_of(*acceptor, secret) + "\t", std::string("desk")));
  EXPECT_EQ(paired.dump(), Json({{"device_id", acceptor->endpoint->id()}}).dump());
  auto listed = ok(cmd::list_paired_devices(db()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["label"], "desk");
  // Both sides must hold the pairing: the list above shows this side's record, and this reads the
  // other computer's database.
  EXPECT_TRUE(db::is_device_paired(other_db_, ds::running_endpoint().value()->id()).value());
}

TEST_F(DeviceSyncCommands, SyncRootIsAWatchedFolderChosenByTheUser) {
  EXPECT_TRUE(ok(cmd::get_device_sync_root(db())).is_null());
  const std::string a = dir().string() + "/a", b = dir().string() + "/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  ASSERT_TRUE(db::add_watch_root(db(), a).ok());
  ASSERT_TRUE(db::add_watch_root(db(), b).ok());
  // Nothing has been chosen yet, so the first of the two folders added is the answer.
  EXPECT_EQ(ok(cmd::get_device_sync_root(db())), a);
  // The page gets the display form of the error, with the path hidden.
  EXPECT_EQ(err(cmd::set_device_sync_root(db(), dir().string() + "/c", {})),
            "Query execution failed: '<path>' is not a watch folder");
  test_support::CaptureStdout quiet;
  // The trailing slash is dropped, and the stored root's own spelling is returned.
  EXPECT_EQ(ok(cmd::set_device_sync_root(db(), b + "/", {})), b);
  EXPECT_EQ(ok(cmd::get_device_sync_root(db())), b);

  // Running sync served the folder it resolved at its start, whatever was
  // chosen later; a new choice now restarts it.
  ASSERT_TRUE(cmd::enable_device_sync(db()).ok());
  // Counted after the enable, so the single bind expected below is the restart's own.
  const std::size_t binds = ds::transport::Endpoint::bind_count();
  EXPECT_EQ(ok(cmd::set_device_sync_root(db(), a, {})), a);
  EXPECT_EQ(ds::transport::Endpoint::bind_count() - binds, 1u);
  EXPECT_TRUE(ds::is_running());
  while (ingestion::background_walks_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
