// Two devices in one process for the sync tests: each with its own
// database, vault folder and endpoint on loopback, answering the other
// through its router, paired both ways.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/blobs/store.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/paired_blobs_protocol.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/records_sync/records_sync_protocol.hpp"
#include "device_sync/sync/manifest_exchange.hpp"
#include "device_sync/task_sync/task_sync_protocol.hpp"
#include "device_sync/transport/router.hpp"
#include "test_support.hpp"

namespace two_devices {

inline std::shared_ptr<device_sync::transport::Endpoint> bind_endpoint() {
  device_sync::transport::EndpointOptions options;
  options.key = device_sync::identity::generate();
  options.bind_address = "127.0.0.1";
  options.idle_timeout = std::chrono::seconds(4);
  return device_sync::transport::Endpoint::bind(std::move(options)).value();
}

// Pairs the database's device with `other`, reachable at its direct addresses.
inline void trust(const std::string& db, const device_sync::transport::Endpoint& other) {
  const auto hints = device_sync::pairing::format_address_hints(std::nullopt, other.direct_addresses());
  ASSERT_TRUE(db::upsert_paired_device(db, other.id(), std::string("peer"), hints.relay_part, hints.address_part).ok());
}

// What a device's router answers: its files (manifest and blobs, from its
// own blob store), or its tasks and records.
enum class Serves { Files, TasksAndRecords };

struct Device {
  Device(const std::filesystem::path& home, const std::string& name, Serves serves)
      : dir(home / name), db((dir / "memory.db").string()), root(dir / "vault") {
    namespace ds = device_sync;
    std::filesystem::create_directories(root);
    auto r = db::initialize_schema(db);
    EXPECT_TRUE(r.ok()) << r.error().to_string_unredacted();
    endpoint = bind_endpoint();
    router = std::make_shared<ds::transport::Router>(endpoint);
    if (serves == Serves::Files) {
      store = ds::blobs::Store::open(dir / "device-sync-blobs", std::string(64, 'a')).value();
      router->add(ds::blobs::kBlobsAlpn, std::make_shared<ds::PairedBlobsProtocol>(
                                             db, std::make_shared<ds::blobs::BlobsProtocol>(store)));
      router->add(ds::sync::kManifestAlpn, std::make_shared<ds::sync::SyncProtocol>(db, root, store));
    } else {
      router->add(ds::task_sync::kTaskSyncAlpn, std::make_shared<ds::task_sync::TaskSyncProtocol>(db));
      router->add(ds::records_sync::kRecordsSyncAlpn,
                  std::make_shared<ds::records_sync::RecordsSyncProtocol>(db, root.string()));
    }
    router->spawn();
  }
  ~Device() { router->shutdown(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string id() const { return endpoint->id(); }
  void trust(const Device& other) const { two_devices::trust(db, *other.endpoint); }

  std::filesystem::path dir;
  std::string db;
  std::filesystem::path root;
  std::shared_ptr<device_sync::blobs::Store> store;  // serving files only
  std::shared_ptr<device_sync::transport::Endpoint> endpoint;
  std::shared_ptr<device_sync::transport::Router> router;
};

// Devices "a" and "b" of type D (a Device), paired with each other.
template <class D>
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<D>(vault.dir().path(), "a");
    b = std::make_unique<D>(vault.dir().path(), "b");
    a->trust(*b);
    b->trust(*a);
  }
  test_support::TempVault vault;  // the database key for both devices
  std::unique_ptr<D> a, b;
};

// A peer that answers every request with the bytes the test gives it.
class CannedFrame : public device_sync::transport::ProtocolHandler {
 public:
  explicit CannedFrame(std::string frame) : frame_(std::move(frame)) {}
  std::string debug() const override { return "CannedFrame"; }
  common::Result<void, std::string> accept(device_sync::transport::Connection conn) override {
    auto stream = conn.accept_bi();
    if (!stream) return common::Err(stream.error());
    (void)stream->read_to_end(0);
    (void)stream->write(frame_);
    (void)stream->finish();
    (void)stream->wait_acknowledged();
    (void)conn.closed();
    return {};
  }

 private:
  std::string frame_;
};

// The JSON behind a little-endian length, the announced one if given.
inline std::string frame(const std::string& json, std::optional<std::uint32_t> announced = std::nullopt) {
  const std::uint32_t n = announced.value_or(static_cast<std::uint32_t>(json.size()));
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + json;
}

}  // namespace two_devices
