// Web addresses of the update check: reading an http(s) address the way a
// browser's URL parser does (the WHATWG URL standard) as far as the scheme,
// host and port go, resolving a redirect's Location, and the rule that
// decides whether a download or release address may be shown.
//
// As a browser does, the reader drops leading and trailing control
// characters and spaces and every tab and line break, accepts any run of
// "/" and "\" after the scheme, takes the host after the last "@" of the
// authority, percent-decodes the host, maps it to lower case (full-width
// forms and ideographic full stops fold to ASCII), reads hosts that end in a
// number as IPv4 (hex and octal parts included) and refuses an empty host,
// a forbidden host character or a port above 65535. A host that stays
// non-ASCII after folding is kept as Unicode: it can never equal a trusted
// name. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update_check {

struct Url {
  std::string scheme;                 // "http" or "https"
  std::string host;                   // a domain, dotted IPv4, or IPv6 in brackets
  bool host_is_ip = false;
  std::optional<std::uint16_t> port;  // none: the scheme's default port
  std::string target;                 // path and query, percent-encoded; at least "/"

  std::uint16_t effective_port() const { return port ? *port : (scheme == "https" ? 443 : 80); }
  // The host without brackets, as given to the resolver.
  std::string connect_host() const;
  // The Host header: host, and ":port" when it is not the default.
  std::string authority() const;
};

// No value when the text is not an absolute http or https address.
std::optional<Url> parse_url(std::string_view text);

// The address a Location header points at, read against the address that
// answered with it. No value when it is not an http or https address.
std::optional<Url> resolve_location(const Url& base, std::string_view location);

// The address unchanged when it is an https address on one of the trusted
// hosts (compared exactly, after the host has been read as above); port,
// user information, path, query and fragment are not examined.
std::optional<std::string> trusted_url(std::string_view address);

}  // namespace update_check
