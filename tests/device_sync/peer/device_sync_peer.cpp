// One device of the two-process pairing test: runs only device sync on its
// own database and key file, no other part of the program.
//   device_sync_peer accept DB CODE_FILE  opens the pairing window, writes the
//       code to CODE_FILE (whole, by rename) and waits for one device to pair
//   device_sync_peer pair DB CODE_FILE    waits for CODE_FILE and pairs by it
// Prints "paired <device id>" and exits 0 once paired; 1 on a failure.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/pairing.hpp"
#include "device_sync/service.hpp"

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

int fail(const std::string& what) {
  std::fprintf(stderr, "device_sync_peer: %s\n", what.c_str());
  device_sync::stop();
  return 1;
}

int paired(const std::string& id) {
  std::printf("paired %s\n", id.c_str());
  std::fflush(stdout);
  device_sync::stop();
  return 0;
}

int accept_one(const std::string& db, const std::filesystem::path& code_file) {
  auto code = device_sync::pairing::start_device_pairing();
  if (!code) return fail(code.error());
  const auto tmp = code_file.string() + ".tmp";
  std::ofstream(tmp) << *code;
  std::filesystem::rename(tmp, code_file);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto devices = db::list_paired_devices(db);
    if (!devices) return fail(devices.error().display());
    if (!devices->empty()) return paired((*devices)[0]["device_id"].get<std::string>());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("no device paired in time");
}

int pair_by_file(const std::string& db, const std::filesystem::path& code_file) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::error_code ec;
  while (!std::filesystem::exists(code_file, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("no pairing code appeared");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::stringstream code;
  code << std::ifstream(code_file).rdbuf();
  auto id = device_sync::pairing::pair_with_code(db, code.str(), std::string("second computer"));
  if (!id) return fail(id.error());
  return paired(*id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: device_sync_peer accept|pair DB CODE_FILE");
  const std::string role = argv[1], db = argv[2];
  if (auto schema = db::initialize_schema(db); !schema) return fail(schema.error().display());
  if (auto started = device_sync::start(db); !started) return fail(started.error());
  if (role == "accept") return accept_one(db, argv[3]);
  if (role == "pair") return pair_by_file(db, argv[3]);
  return fail("unknown role " + role);
}
