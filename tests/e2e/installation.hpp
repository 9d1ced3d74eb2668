// A throw-away installation for whole-program tests: everything the program
// keeps or reads lives in one folder of the test's, so no run reads or
// writes anything of the user's and no two runs meet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "test_support.hpp"

namespace e2e {

using Env = std::map<std::string, std::string>;

// Makes `base`/vault and model files that do not load (the fallback
// embedder: nothing is downloaded), and gives the environment that puts the
// remembered configuration, the key, the database, the watched folder, the
// pairing code, the temporary files (the debug log among them), the
// runtime folder and the data folder under `base`, the connector on `port`.
inline Env installation_env(const std::filesystem::path& base, std::uint16_t port) {
  std::filesystem::create_directories(base / "vault");
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(base / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");
  const auto at = [&](const char* name) { return (base / name).string(); };
  return {{"TMPDIR", base.string()},
          {"XDG_RUNTIME_DIR", base.string()},
          {"XDG_DATA_HOME", at("data")},
          {"VELLUMARK_CONFIG_DIR", at("config")},
          {"VELLUMARK_DB_KEY_FILE", at("db.key")},
          {"VELLUMARK_DB_PATH", at("memory.db")},
          {"VELLUMARK_WATCH_PATH", at("vault")},
          {"VELLUMARK_MCP_PORT", std::to_string(port)},
          {"VELLUMARK_PAIRING_CODE_FILE", at("pairing.code")}};  // keeps the keyring out of it
}

// Grants `agent` its tiers and hands it a token in the database of the
// installation under `base`, as the desktop would while the program has it
// open: the token, or "" when the grant fails.
inline std::string grant_agent(const std::filesystem::path& base, const std::string& agent, bool profile,
                               bool communication, bool full) {
  const test_support::ScopedEnv key(db::crypto::kKeyFileEnv, (base / "db.key").string());
  const std::string db_path = (base / "memory.db").string();
  if (!db::update_agent_scope(db_path, agent, profile, communication, full).ok()) return "";
  auto token = db::create_agent_token(db_path, agent, std::nullopt);
  return token.ok() ? *token : "";
}

}  // namespace e2e
