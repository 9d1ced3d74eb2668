// Two devices as two processes on loopback, each with its own database and
// key file, pairing through a code file; the relay is a third process.
#include <gtest/gtest.h>

#include <regex>

#include "../e2e/program.hpp"
#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/identity.hpp"

namespace {

namespace fs = std::filesystem;

std::string device_id_of(const fs::path& key_file) {
  return device_sync::identity::decode(test_support::read_file(key_file)).value().device_id();
}

TEST(TwoProcesses, PairThroughACodeFileAndTheirOwnRelay) {
  test_support::TempVault scratch;
  const fs::path dir = scratch.dir().path();
  // Both devices share the database key file; it exists before either starts
  // so they do not race to create it.
  ASSERT_TRUE(db::initialize_schema(scratch.db_path()).ok());
  e2e::Program relay(std::string(RA_BINARY_DIR) + "/rodazavur-relay", dir, {"127.0.0.1", "0"}, {});
  ASSERT_TRUE(relay.wait_for_output("relay listening on ", std::chrono::seconds(30))) << relay.err();
  std::smatch url;
  const std::string banner = relay.out();
  ASSERT_TRUE(std::regex_search(banner, url, std::regex("http://[^\\s]+"))) << banner;

  const fs::path code_file = dir / "pairing-code.txt";
  auto device = [&](const std::string& name, const std::string& role) {
    const fs::path home = dir / name;
    fs::create_directories(home);
    return std::make_unique<e2e::Program>(
        std::string(RA_BINARY_DIR) + "/device_sync_peer", dir,
        std::vector<std::string>{role, (home / "memory.db").string(), code_file.string()},
        std::map<std::string, std::string>{{"VELLUMARK_DB_KEY_FILE", scratch.key_path()},
                                           {"VELLUMARK_DEVICE_KEY_FILE", (home / "device.key").string()},
                                           {"VELLUMARK_DEVICE_SYNC_RELAYS", url.str()}});
  };
  auto acceptor = device("desk", "accept");
  auto initiator = device("laptop", "pair");
  const e2e::Finished a = acceptor->wait(std::chrono::seconds(90));
  const e2e::Finished b = initiator->wait(std::chrono::seconds(90));
  relay.stop();
  ASSERT_EQ(a.exit_status, 0) << a.err;
  ASSERT_EQ(b.exit_status, 0) << b.err;

  const std::string desk = device_id_of(dir / "desk" / "device.key");
  const std::string laptop = device_id_of(dir / "laptop" / "device.key");
  EXPECT_NE(a.out.find("paired " + laptop + "\n"), std::string::npos) << a.out;
  EXPECT_NE(b.out.find("paired " + desk + "\n"), std::string::npos) << b.out;
  // Each database holds the other device, reached through the relay it used.
  EXPECT_TRUE(db::is_device_paired((dir / "desk" / "memory.db").string(), laptop).value());
  const std::string laptop_db = (dir / "laptop" / "memory.db").string();
  EXPECT_TRUE(db::is_device_paired(laptop_db, desk).value());
  EXPECT_EQ(db::get_paired_device_addr(laptop_db, desk).value()->relay_url, url.str());
  EXPECT_FALSE(fs::exists(code_file.string() + ".tmp"));
}

}  // namespace
