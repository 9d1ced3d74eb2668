// The answer to one app:// request: the compiled-in file at the URI's path
// ("/" is "/index.html"; query and fragment ignored), with its MIME type and
// the content security policy as a header; HTML pages get the policy in
// their Content-Security-Policy meta element as well. Only the host
// "localhost" is served; anything else is 404.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/static_files.hpp"

namespace desktop::shell {

struct SchemeResponse {
  int status = 404;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the error text when not 200
};

SchemeResponse respond_to_app_uri(const StaticFiles& files, std::string_view uri, std::uint16_t connector_port);

}  // namespace desktop::shell
