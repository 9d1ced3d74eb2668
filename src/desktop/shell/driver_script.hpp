// Lets a whole-program test drive the real window: when the process starts
// with RA_UI_DRIVER_SCRIPT naming a readable file, that file's text runs once,
// in the first page of the app that finishes loading, as the body of an async
// function; its outcome is written to standard output as one line,
// "ui-driver: ok <result as JSON>" or "ui-driver: error <text>".
// Unset (every ordinary start) it does nothing. Only the process's own
// environment turns it on: neither the page nor the network can reach it.
#pragma once

#include <webkit2/webkit2.h>

namespace desktop::shell {

inline constexpr const char* kDriverScriptEnv = "RA_UI_DRIVER_SCRIPT";

void run_driver_script_once(WebKitWebView* view);

}  // namespace desktop::shell
