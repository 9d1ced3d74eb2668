// What the command bridge is installed with in the desktop application: the
// context and runtime, the start-up operations the bodies call, and the
// bodies of the rows that live in this layer (the connector, start-up,
// last-known configuration and update commands). `confirm` is the desktop's
// blocking yes/no question. `app` must outlive the bridge (it lives as long
// as the process).
#pragma once

#include <functional>
#include <string>

#include "desktop/bridge.hpp"

namespace app {

struct Application;

desktop::Host make_desktop_host(Application& app,
                                std::function<bool(const std::string& title, const std::string& message)> confirm);

}  // namespace app
