// One whole installation (`rodazavur-adure --service`) in a network
// namespace of its own, with its own HOME, base folder, loopback and ports:
// its folders, keys, agent token and service process, and the calls the
// whole-installation tests and trials make on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/program.hpp"
#include "../mcp_server/connector_test_support.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "db/facts/grants.hpp"
#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/pairing_code.hpp"
#include "netns_lab.hpp"
#include "test_support.hpp"

namespace netns_install {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

inline constexpr const char* kRelayUrl = "http://10.39.9.9:3340/";
inline constexpr const char* kAgent = "netns-agent";

// The sync lines of a service's output (the ingestion lines drown them), the
// last `count` of them.
inline std::string sync_lines(const std::string& text, std::size_t count = 60) {
  std::vector<std::string> kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("sync") != std::string::npos || line.find("pair") != std::string::npos ||
        line.find("relay") != std::string::npos)
      kept.push_back(line);
  std::string out;
  for (std::size_t idx = kept.size() > count ? kept.size() - count : 0; idx < kept.size(); ++idx)
    out += kept[idx] + "\n";
  return out;
}

// Each of `members` (namespace, third byte of its /24) gets a link of its
// own to the relay's namespace (10.39.N.1 to 10.39.N.2), where the relay's
// address 10.39.9.9 lies and nothing is forwarded between them. Empty, or
// what failed.
inline std::string join_relay(netns_lab::Lab& lab, const std::vector<std::pair<std::string, int>>& members) {
  std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"relay", {lab.ip(), "addr", "add", "10.39.9.9/32", "dev", "lo"}},
      {"relay", {"/bin/sh", "-c", "echo 0 > /proc/sys/net/ipv4/ip_forward"}}};
  for (const auto& [ns, net] : members) {
    const std::string prefix = "10.39." + std::to_string(net) + ".";
    if (auto problem = lab.link(ns, "to-relay", prefix + "1/24", "relay", "to-" + ns, prefix + "2/24"); !problem.empty())
      return problem;
    steps.push_back({ns, {lab.ip(), "route", "add", "10.39.9.9/32", "via", prefix + "2"}});
  }
  for (const auto& [ns, argv] : steps)
    if (const auto done = lab.in(ns, argv); done.status != 0) return argv.front() + " in " + ns + ": " + done.output;
  return "";
}

// The network of two installations: a and b joined directly (10.39.1.1 and
// 10.39.1.2), each with a link of its own to the relay's namespace.
inline std::string link_two_and_relay(netns_lab::Lab& lab) {
  if (auto problem = lab.link("a", "to-b", "10.39.1.1/24", "b", "to-a", "10.39.1.2/24"); !problem.empty())
    return problem;
  return join_relay(lab, {{"a", 2}, {"b", 3}});
}

// One installation: its folders, keys, agent token and service process.
struct Installation {
  Installation(std::string ns_name, fs::path folder, std::uint16_t port, std::string db_in_vault = "")
      : ns(std::move(ns_name)), root(std::move(folder)), mcp_port(port), db_name_in_vault(std::move(db_in_vault)) {}
  std::string ns;  // namespace short name
  fs::path root;
  std::uint16_t mcp_port = 0;
  std::string device_id, token;
  std::unique_ptr<e2e::Program> service;
  std::string db_name_in_vault;  // the database kept in the vault under this name; "": beside the keys

  fs::path home() const { return root / "home"; }
  fs::path base() const { return root / "base"; }
  fs::path vault() const { return home() / "vault"; }
  std::string db() const {
    return (db_name_in_vault.empty() ? base() / "memory.db" : vault() / db_name_in_vault).string();
  }
  fs::path blobs() const { return fs::path(db()).parent_path() / "device-sync-blobs"; }
  std::string db_key() const { return (base() / "db.key").string(); }
  std::string device_key() const { return (base() / "device.key").string(); }
  std::string logs() const {
    if (!service) return "";
    return "--- " + ns + " stdout (sync lines):\n" + sync_lines(service->out()) + "--- " + ns + " stderr:\n" +
           sync_lines(service->err(), 30);
  }

  // Storage calls of the test on this installation's database.
  test_support::ScopedEnv key_env() const { return test_support::ScopedEnv(db::crypto::kKeyFileEnv, db_key()); }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env = {
        {"HOME", home().string()},
        {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
        {"XDG_CONFIG_HOME", (home() / ".config").string()},
        {"XDG_CACHE_HOME", (home() / ".cache").string()},
        {"TMPDIR", (root / "tmp").string()},
        {"VELLUMARK_CONFIG_DIR", base().string()},
        {"VELLUMARK_DB_PATH", db()},
        {"VELLUMARK_DB_KEY_FILE", db_key()},
        {"VELLUMARK_WATCH_PATH", vault().string()},
        {"VELLUMARK_MCP_PORT", std::to_string(mcp_port)},
        {"VELLUMARK_PAIRING_CODE_FILE", (base() / "connector.code").string()},
        {"VELLUMARK_DEVICE_KEY_FILE", device_key()},
        {"VELLUMARK_DEVICE_SYNC_RELAYS", kRelayUrl},
    };
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }
};

// Folders, a fresh device key, the database with the agent's grants and
// token; model files that do not load keep the embedder offline.
inline void prepare(Installation& inst) {
  for (const auto& dir : {inst.vault() / "notes", inst.base(), inst.root / "tmp"}) fs::create_directories(dir);
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(inst.home() / ".local" / "share" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name,
                             "x");
  const auto key = device_sync::identity::generate();
  test_support::write_file(inst.device_key(), common::hex_encode(key.seed.data(), key.seed.size()));
  inst.device_id = key.device_id();

  auto env = inst.key_env();
  ASSERT_TRUE(db::initialize_schema(inst.db()).ok());
  ASSERT_TRUE(db::update_agent_scope(inst.db(), kAgent, false, true, false).ok());
  ASSERT_TRUE(db::facts::set_agent_fact_domains(inst.db(), kAgent, {"personal"}).ok());
  auto token = db::create_agent_token(inst.db(), kAgent, std::nullopt);
  ASSERT_TRUE(token.ok());
  inst.token = *token;
}

inline void start(netns_lab::Lab& lab, Installation& inst, const std::map<std::string, std::string>& extra) {
  inst.service = std::make_unique<e2e::Program>(
      lab.ip(), inst.root, lab.exec_argv(inst.ns, {e2e::program_path(), "--service"}), inst.env(extra));
  ASSERT_TRUE(inst.service->wait_for_output("[Vellumark] --service: device sync is on", 30s)) << inst.logs();
  ASSERT_TRUE(inst.service->wait_for_output(
      "[Vellumark] MCP Server listening on 0.0.0.0:" + std::to_string(inst.mcp_port), 30s))
      << inst.logs();
  // A fresh installation serves its folder from its first start on.
  EXPECT_EQ(inst.service->err().find("protocols not registered"), std::string::npos) << inst.logs();
}

// The one UDP port bound in the namespace: the device-sync endpoint's.
inline std::uint16_t endpoint_port(netns_lab::Lab& lab, const std::string& ns) {
  const std::string table = lab.in(ns, {"/bin/cat", "/proc/net/udp"}).output;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // header
  std::vector<std::uint16_t> ports;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(^\s*\d+:\s+[0-9A-F]{8}:([0-9A-F]{4})\s)")))
      ports.push_back(static_cast<std::uint16_t>(std::stoul(m[1].str(), nullptr, 16)));
  }
  EXPECT_EQ(ports.size(), 1u) << table;
  return ports.empty() ? 0 : ports[0];
}

// One tool call by the agent, over HTTP inside the installation's namespace.
inline Json call_tool(netns_lab::Lab& lab, const Installation& inst, const std::string& tool, const Json& args) {
  const Json message = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
  const auto reply = lab.inside(inst.ns, [&] {
    return connector_test::post(inst.mcp_port, "/mcp", message.dump(), {{"Authorization", "Bearer " + inst.token}});
  });
  const Json body = Json::parse(reply.body, nullptr, false);
  const bool ok =
      reply.status == 200 && body.is_object() && body.contains("result") && !body["result"].value("isError", false);
  EXPECT_TRUE(ok) << tool << " on " << inst.ns << ": " << reply.status << " " << reply.body;
  return ok ? body["result"].value("structuredContent", Json::object()) : Json::object();
}


inline std::map<std::string, std::string> query(const std::string& db_path, const std::string& sql) {
  std::map<std::string, std::string> rows;
  auto conn = db::crypto::open_encrypted(db_path);
  if (!conn) return rows;
  auto stmt = conn->prepare(sql);
  if (!stmt) return rows;
  while (stmt->step().value_or(false)) rows[stmt->as_text(0).value_or("")] = stmt->as_text(1).value_or("");
  return rows;
}

// Records `other` as paired with `inst`, as an earlier pairing would have,
// reachable at `other_ip` on its device-sync port.
inline void pair_directly(netns_lab::Lab& lab, const Installation& inst, const Installation& other,
                          const std::string& other_ip) {
  const std::uint16_t port = endpoint_port(lab, other.ns);
  ASSERT_NE(port, 0);
  const auto addr = *device_sync::transport::parse_socket_addr(other_ip + ":" + std::to_string(port));
  const auto hints = device_sync::pairing::format_address_hints(std::string(kRelayUrl), {addr});
  auto env = inst.key_env();
  ASSERT_TRUE(db::upsert_paired_device(inst.db(), other.device_id, other.ns, hints.relay_part, hints.address_part).ok());
}

}  // namespace netns_install
