/*
 * Builds a handler that forwards page commands to the bridge and splits the single responder into
 * two callbacks, which fix its first argument to true or false.
 */
#include "desktop/shell/bridge_invoke.hpp"

namespace desktop::shell {

InvokeHandler bridge_invoke_handler(std::shared_ptr<const Bridge> bridge, common::AppHandle app) {
  // The closure shares ownership of the bridge, which therefore lives at least as long as the
  // handler.
  return [bridge = std::move(bridge), app = std::move(app)](const std::string& cmd, common::Json args,
                                                            Responder respond) {
    bridge->invoke(cmd, args, app,
                   desktop::Responder{[respond](const common::Json& value) { respond(true, value); },
                                      [respond](const common::Json& value) { respond(false, value); }});
  };
}

}  // namespace desktop::shell
