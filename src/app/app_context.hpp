// The application context: the database, vault folder and connector port in
// use, as the page or service mode chose them. One per process, shared by
// the start-up, service mode and every desktop command that needs it.
// Lock order: when the runtime paths are also needed, lock the context first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/app_info.hpp"
#include "common/poison_mutex.hpp"

namespace app {

struct AppContext {
  std::string db_path;
  std::string watch_path;
  std::uint16_t mcp_port = common::kDefaultMcpPort;
};

using SharedAppContext = std::shared_ptr<common::PoisonMutex<AppContext>>;

inline SharedAppContext make_app_context(AppContext initial) {
  return std::make_shared<common::PoisonMutex<AppContext>>(std::move(initial));
}

}  // namespace app
