// The content security policy of the window's page. The connector's port is
// the one configured at the moment the page is served, so the page's health
// probe of a connector moved off 3001 is not blocked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace desktop::shell {

// Every directive ends with a semicolon.
std::string content_security_policy(std::uint16_t connector_port);

// `html` with the content of its Content-Security-Policy meta element set to
// `policy`; unchanged when it has none.
std::string fill_policy_meta(std::string_view html, std::string_view policy);

}  // namespace desktop::shell
