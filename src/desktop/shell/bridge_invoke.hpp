// The page's commands handed to the command bridge: the shell's responder
// becomes the bridge's resolve/reject pair, and every command receives the
// window's application handle.
#pragma once

#include <memory>

#include "common/app_handle.hpp"
#include "desktop/bridge.hpp"
#include "desktop/shell/page_wire.hpp"

namespace desktop::shell {

InvokeHandler bridge_invoke_handler(std::shared_ptr<const Bridge> bridge, common::AppHandle app);

}  // namespace desktop::shell
