/*
 * Supplies the constants that tie a build to its update server and signing keys. Every address and
 * trusted host is derived from the one domain macro, so they change together.
 */
#include "app/update_release.hpp"

#include "common/app_info.hpp"

#if !defined(RA_UPDATE_DOMAIN) || !defined(RA_BUILD_TIMESTAMP)
#error "RA_UPDATE_DOMAIN and RA_BUILD_TIMESTAMP come from updates_build.cmake"
#endif

namespace update_check {
namespace {

// Must be a bare host name in lower case: prefixes and paths are joined straight onto it, and
// parsed hosts are lower-cased before they are compared with it.
constexpr std::string_view kDomain = RA_UPDATE_DOMAIN;

// Each key line is the Base64 of a minisign public key file (its comment
// line and its key line). The secret halves never enter the source tree.
constexpr std::string_view kTrustedKeys =
    "# Release signing keys of Rodazavur Adure. An update notice is accepted\n"
    "# when its signature verifies against any one of the keys below. Only the\n"
    "# public halves are in the release.\n"
    "\n"
    "# primary: signs every release's manifest (minisign key id 35FA46E20209B985)\n"
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDM1RkE0NkUyMDIwOUI5ODUKUldTRnVRa0M0a2I2TldrV1RwREMvN2N0WGZRVTBkWmRSOWVFcFBWekU0YWV0Y1dDSTZUNHdTSVYK\n"
    "\n"
    "# spare: kept offline, used only if the primary key is lost or leaked (minisign key id FDA5579D4E31AFA0)\n"
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEZEQTU1NzlENEUzMUFGQTAKUldTZ3J6Rk9uVmVsL2FKdXlTejBZUHN4NldERkZDNXl1ZGlvendQY1kxRDBHdWk2MHVGU0NWVEUK\n";

}  // namespace

std::string_view running_version() { return common::kVersion; }

std::string client_identification() { return "Rodazavur-Adure/" + std::string(running_version()) + " (linux)"; }

// trusted_url compares whole host names, so a new subdomain must be added here before addresses on
// it are accepted.
std::vector<std::string> trusted_hosts() {
  const std::string domain(kDomain);
  return {domain, "dl." + domain, "www." + domain};
}

std::string manifest_url() { return "https://dl." + std::string(kDomain) + "/latest.json"; }

std::string download_page_url() { return "https://www." + std::string(kDomain) + "/rodazavur-adure/download/"; }

// The view covers a string literal and stays valid for the whole run. trusted_keys splits it at
// newlines, so every line in the literal needs its own.
std::string_view trusted_key_text() { return kTrustedKeys; }

}  // namespace update_check

namespace retirement {

std::int64_t build_timestamp() { return static_cast<std::int64_t>(RA_BUILD_TIMESTAMP); }

}  // namespace retirement
