// The operations of the layers above desktop that command bodies call: the
// start-up installs them with the bridge (Host::services). An operation left
// empty fails its command with "'{command}' is not available in this
// version yet", except the question, which then counts as no; tests install
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace desktop {

using TextResult = common::Result<void, std::string>;

struct Services {
  // Creates or migrates the database's schema (then the start-up's
  // follow-ups). Error: "Failed to initialize database: ...".
  std::function<TextResult(const std::string& db_path)> bootstrap_database;
  // Starts the vault watcher; returns once it watches (its first walk goes
  // on, on a thread of its own) or with why it could not.
  std::function<TextResult(const std::string& watch_path, const std::string& db_path, common::AppHandle app)>
      bootstrap_file_watcher;
  // Remembers the database, vault folder and port for the next start.
  std::function<TextResult(const std::string& db_path, const std::string& watch_path, std::uint16_t mcp_port)>
      persist_last_known_config;
  // The desktop's native yes/no question before a destructive action
  // (title, message); blocks until answered. True only for yes.
  std::function<bool(const std::string& title, const std::string& message)> confirm_destructive_action;
};

}  // namespace desktop
