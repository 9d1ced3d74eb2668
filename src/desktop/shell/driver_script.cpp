/*
 * Runs a script file named by the environment in the web view and logs the outcome. The call is
 * asynchronous: run_driver_script_once returns without waiting, and report receives the result
 * later.
 */
#include "desktop/shell/driver_script.hpp"

#include <cstdlib>
#include <string>

#include "common/log.hpp"

namespace desktop::shell {

namespace {

void report(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    common::log_info("ui-driver: error {}", error ? error->message : "no result");
    if (error) g_error_free(error);
    return;
  }
  // An undefined result has no JSON form, so it is logged as null.
  gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  common::log_info("ui-driver: ok {}", text ? text : "null");
  g_free(text);
  g_object_unref(value);
}

}  // namespace

void run_driver_script_once(WebKitWebView* view) {
  static bool ran = false;
  const char* path = std::getenv(kDriverScriptEnv);
  if (ran || !path || !*path) return;
  // Set before the file is read, so a failed read is not tried again on a later page.
  ran = true;
  gchar* body = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path, &body, &length, &error)) {
    common::log_info("ui-driver: error {}", error->message);
    g_error_free(error);
    return;
  }
  webkit_web_view_call_async_javascript_function(view, body, static_cast<gssize>(length), nullptr, nullptr, nullptr,
                                                 nullptr, report, nullptr);
  g_free(body);
}

}  // namespace desktop::shell
