// The running device-sync service of this process (own key file, a relay on
// loopback, a database with its vault folder) and a peer on loopback that
// serves its tasks and records, and its files when asked to, to the
// service, paired both ways.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/watch_roots.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/paired_blobs_protocol.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/records_sync/records_sync_protocol.hpp"
#include "device_sync/service.hpp"
#include "device_sync/status/store.hpp"
#include "device_sync/sync/manifest_exchange.hpp"
#include "device_sync/task_sync/task_sync_protocol.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/router.hpp"
#include "test_support.hpp"
#include "trace_events.hpp"

namespace running_sync_test {

namespace fs = std::filesystem;
using common::Json;

// The other device of a test: its own key, database and vault folder. It only answers what the
// service asks and starts no pull itself.
struct Peer {
  // Everything lies under "peer" in the given home, apart from the service's own "vault" folder
  // beside it.
  Peer(const fs::path& home, const std::string& service_id, bool serve_files)
      : dir(home / "peer"), db((dir / "memory.db").string()), root(dir / "vault") {
    // Also creates dir, which has to exist before the database file can be made in it.
    fs::create_directories(root);
    EXPECT_TRUE(db::initialize_schema(db).ok());
    device_sync::transport::EndpointOptions options;
    options.key = device_sync::identity::generate();
    options.bind_address = "127.0.0.1";
    options.idle_timeout = std::chrono::seconds(4);
    endpoint = device_sync::transport::Endpoint::bind(std::move(options)).value();
    router = std::make_shared<device_sync::transport::Router>(endpoint);
    router->add(device_sync::task_sync::kTaskSyncAlpn, std::make_shared<device_sync::task_sync::TaskSyncProtocol>(db));
    router->add(device_sync::records_sync::kRecordsSyncAlpn,
                std::make_shared<device_sync::records_sync::RecordsSyncProtocol>(db, root.string()));
    // Without files the router has no handler for the blobs or manifest exchange. With them, both
    // handlers share one store, so what the manifest side puts there is what the blobs side can
    // serve.
    if (serve_files) {
      auto store = device_sync::blobs::Store::open(dir / "device-sync-blobs", std::string(64, 'a')).value();
      router->add(device_sync::blobs::kBlobsAlpn,
                  std::make_shared<device_sync::PairedBlobsProtocol>(
                      db, std::make_shared<device_sync::blobs::BlobsProtocol>(store)));
      router->add(device_sync::sync::kManifestAlpn, std::make_shared<device_sync::sync::SyncProtocol>(db, root, store));
    }
    router->spawn();
    // The peer's half of the pairing. It needs no relay or address hints, as the peer never dials
    // the service.
    EXPECT_TRUE(db::upsert_paired_device(db, service_id, std::string("service"), std::nullopt, std::nullopt).ok());
  }
  ~Peer() { router->shutdown(); }
  std::string id() const { return endpoint->id(); }

  // Declared before db and root, whose initial values are built from it.
  fs::path dir;
  std::string db;
  fs::path root;
  std::shared_ptr<device_sync::transport::Endpoint> endpoint;
  std::shared_ptr<device_sync::transport::Router> router;
};

// SetUp() prepares the surroundings but does not start the service, so a test can change settings
// or files before it calls start_with_peer().
class RunningSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free one, so the relay has to run before its URL can go into
    // the environment.
    relay = device_sync::transport::RelayServer::start("127.0.0.1", 0).value();
    relay_env = std::make_unique<test_support::ScopedEnv>(device_sync::kRelaysEnv, relay->url());
    key_env = std::make_unique<test_support::ScopedEnv>("VELLUMARK_DEVICE_KEY_FILE", vault.dir().str("device.key"));
    auto r = db::initialize_schema(db);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
    fs::create_directories(root);
    ASSERT_TRUE(db::add_watch_root(db, root.string()).ok());
    // The recorder is shared by the tests of this process, so events of an earlier test are
    // dropped here.
    events.clear();
  }
  // Runs before the members are destroyed: the service stops while its relay, environment and
  // folder still exist. A peer held by the test body is already gone by then.
  void TearDown() override { device_sync::stop(); }

  // Starts the service and a peer paired with it both ways.
  std::unique_ptr<Peer> start_with_peer(bool serve_files) {
    auto started = device_sync::start(db);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    // Null after a failed start, so the caller has to check before using the peer.
    if (!started) return nullptr;
    // The service must be running by now, because the peer stores the service's id as its paired
    // device.
    auto peer = std::make_unique<Peer>(vault.dir().path(), device_sync::running_endpoint().value()->id(), serve_files);
    // The peer's addresses are known only once it is bound. This row is the service's half of the
    // pairing and tells it where to dial, with no relay named.
    const auto hints = device_sync::pairing::format_address_hints(std::nullopt, peer->endpoint->direct_addresses());
    EXPECT_TRUE(
        db::upsert_paired_device(db, peer->id(), std::string("peer"), hints.relay_part, hints.address_part).ok());
    return peer;
  }
  // Gives an empty object when no run has been stored yet, so callers needn't treat that case
  // apart.
  Json runs() {
    auto stored = db::get_app_setting(db, device_sync::status::kLastRunsKey).value();
    return stored ? Json::parse(*stored) : Json::object();
  }

  // Stays first: db and root are initialised from it, and as members are destroyed in reverse
  // order the folder outlives the rest.
  test_support::TempVault vault;
  std::string db = vault.db_path();
  fs::path root = vault.dir().path() / "vault";
  std::unique_ptr<device_sync::transport::RelayServer> relay;
  std::unique_ptr<test_support::ScopedEnv> relay_env, key_env;
  trace_test::TraceEvents& events = trace_test::TraceEvents::installed();
};

}  // namespace running_sync_test
