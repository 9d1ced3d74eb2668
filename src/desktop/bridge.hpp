// The command bridge: the one door from the page into the back end.
//
// The shell calls Bridge::invoke for every invocation that is not its own
// (dialogs, events, version and the start-at-login plug-in stay the
// shell's):
//
//   bridge.invoke(name, args_object, app_handle, responder);
//
// `name` is matched exactly against the 93 rows of the command table
// (bridge_table.cpp); an unknown name is rejected at once with
// "command {name} not found". The 18 inline rows decode their arguments and
// run their body on the calling (event-loop) thread before invoke returns;
// every other row is moved whole to a task on the host's runtime and invoke
// returns at once, before anything is decoded. The answer goes to the
// responder exactly once: resolve with the body's JSON value, or reject with
// a JSON string (argument errors, the body's error text, or the text of an
// abnormal end: a body that throws, or a task dropped by its runtime before
// it ran). The responder of a task command is called on a runtime thread;
// the shell moves it to its own thread if it must.
//
// A row's body is a named function of desktop::commands (the row names it in
// bridge_table.cpp). Rows whose body lives above this layer (the connector,
// start-up and update commands) take the body the start-up installs in
// Host::bodies, which may also replace any other row's body (tests do). A
// row with no body yet answers "'{name}' is not available in this version
// yet".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/app_handle.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/bridge_args.hpp"
#include "desktop/services.hpp"

namespace desktop {

using Reply = common::Result<common::Json, std::string>;

struct CallEnv;
using BodyFn = Reply (*)(const Args& args, const CallEnv& env);
using Body = std::function<Reply(const Args& args, const CallEnv& env)>;

// What the bridge is installed with, once, at start-up.
struct Host {
  // The shared application context; a ctx row reached without one stops the
  // program (it is registered before any window can invoke a command).
  common::SharedAppContext context;
  // The shared multi-thread runtime the task rows run on.
  boost::asio::any_io_executor runtime;
  // The runtime's blocking pool, for long blocking work inside a body;
  // without one, a pool of this module is used.
  boost::asio::any_io_executor blocking;
  // The operations of the layers above that the bodies call.
  Services services;
  // Bodies installed by name (see above).
  std::map<std::string, Body, std::less<>> bodies;
};

// What a body receives besides its arguments.
struct CallEnv {
  std::string_view command;
  const Host& host;
  common::AppHandle app;  // the invoking window's application handle

  // The context; stops the program when none was installed.
  const common::SharedAppContext& context() const;
  const Services& services() const { return host.services; }
};

enum class RunMode { Inline, Task };

struct Row {
  std::string_view name;
  std::vector<ArgRule> args;
  bool needs_context = false;
  bool needs_app = false;
  RunMode mode = RunMode::Task;
  BodyFn body = nullptr;  // nullptr: installed by the start-up, or not built yet
};

// The 93 rows, in the table's order.
const std::vector<Row>& command_table();
const Row* find_row(std::string_view name);

struct Responder {
  std::function<void(const common::Json& value)> resolve;
  std::function<void(const common::Json& value)> reject;
};

class Bridge {
 public:
  explicit Bridge(Host host);

  // See the top of this file. Thread-safe; returns nothing.
  void invoke(std::string_view name, const common::Json& args, common::AppHandle app, Responder responder) const;

  const Host& host() const { return *host_; }

 private:
  std::shared_ptr<const Host> host_;  // shared with tasks still in flight
};

// "command {name} not found"
std::string unknown_command_text(std::string_view name);
// "'{name}' is not available in this version yet"
std::string not_available_text(std::string_view name);

}  // namespace desktop
