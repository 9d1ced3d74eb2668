// The release's fixed facts: its version (common::kVersion), and, supplied by
// the build (updates_build.cmake), its build time and the update domain; and
// the public halves of the release signing keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace update_check {

// The release's own version number, e.g. "1.8.1".
std::string_view running_version();

// "Rodazavur-Adure/{version} (linux)", sent as User-Agent.
std::string client_identification();

// The update domain and its subdomains "dl" (update server) and "www" (web
// host): the only hosts a download or release address may point at.
std::vector<std::string> trusted_hosts();

// "https://dl.{domain}/latest.json"; its signature has ".sig" appended.
std::string manifest_url();

// "https://www.{domain}/rodazavur-adure/download/".
std::string download_page_url();

// The trusted-key text: comment lines ("#"), blank lines and key lines, the
// primary release key first and the spare second.
std::string_view trusted_key_text();

}  // namespace update_check

namespace retirement {

// Unix seconds at which this build was made; zero or less means unknown.
std::int64_t build_timestamp();

}  // namespace retirement
