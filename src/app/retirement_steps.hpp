// Hands the retirement enforcement the real connector: its stop, the
// network-access flag and setting, the connector-off notice, its events,
// the application context and the connector's start. Device sync keeps its
// stand-in until it is built.
#pragma once

#include "app/application.hpp"

namespace app {

// Call once the application context exists, before the retirement monitor
// is spawned.
void install_retirement_steps(Application& app);

}  // namespace app
