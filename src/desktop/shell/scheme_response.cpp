#include "desktop/shell/scheme_response.hpp"

#include <glib.h>

#include "desktop/shell/content_policy.hpp"
#include "desktop/shell/page_wire.hpp"

namespace desktop::shell {

SchemeResponse respond_to_app_uri(const StaticFiles& files, std::string_view uri, std::uint16_t connector_port) {
  SchemeResponse response;
  if (!is_app_page(uri)) {
    response.body = "not an app page";
    return response;
  }
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded(path);
  if (decoded.find('%') != std::string::npos) {
    gchar* unescaped = g_uri_unescape_string(decoded.c_str(), nullptr);
    // A malformed escape unescapes to null, which becomes an empty path and so the index page.
    decoded = unescaped ? unescaped : "";
    g_free(unescaped);
  }
  if (decoded.empty() || decoded == "/") decoded = "/index.html";
  const StaticFile* file = files.find(decoded);
  if (!file) {
    response.body = "no such file";
    return response;
  }
  const std::string policy = content_security_policy(connector_port);
  response.status = 200;
  response.content_type = mime_type_for(file->path);
  response.headers = {{"Content-Security-Policy", policy}, {"Cache-Control", "no-cache"}};
  response.body = file->path.ends_with(".html") ? fill_policy_meta(file->data, policy) : std::string(file->data);
  return response;
}

}  // namespace desktop::shell
