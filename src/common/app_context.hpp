// The application context: the database, vault folder and connector port in
// use, as the page or service mode chose them. One per process, shared by
// the start-up, service mode and every desktop command that needs it.
// It sits here, below the desktop commands and the start-up, because both
// take it; it needs nothing above common.
// Lock order: when the runtime paths are also needed, lock the context first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/app_info.hpp"
#include "common/poison_mutex.hpp"

namespace common {

struct AppContext {
  std::string db_path;
  std::string watch_path;
  std::uint16_t mcp_port = kDefaultMcpPort;
};

using SharedAppContext = std::shared_ptr<PoisonMutex<AppContext>>;

inline SharedAppContext make_app_context(AppContext initial) {
  return std::make_shared<PoisonMutex<AppContext>>(std::move(initial));
}

}  // namespace common
