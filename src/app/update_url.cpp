/*
 * Parses http and https addresses as leniently as browsers do and decides which may be shown or
 * followed. parse_url cleans the text, splits off the scheme, cuts out the authority, and passes
 * the host to parse_host and the remainder to build_target. trusted_url and resolve_location both
 * go through it, so different spellings of a host are reduced to one form before anything is
 * compared. Failure is an empty optional throughout, and nothing is shared between calls.
 */
#include "app/update_url.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/update_release.hpp"
#include "common/text.hpp"

namespace update_check {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// The negative result marks a character that is no hex digit; percent_decode and parse_ipv4_number
// both test for it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading and trailing C0 controls and spaces go, and tabs and line breaks
// anywhere, before anything is read.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme at the front ("https" from "HTTPS:..."), lower-cased, and the
// rest after its colon; none when the text does not start with a scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::size_t len = 1;
  while (len < text.size() && (is_ascii_alpha(text[len]) || is_ascii_digit(text[len]) || text[len] == '+' ||
                               text[len] == '-' || text[len] == '.')) {
    ++len;
  }
  // An address without a scheme but with a port, such as "host:80", reads here as scheme "host";
  // parse_url then refuses it.
  if (len >= text.size() || text[len] != ':') return std::nullopt;
  // The second half is a view into the caller's text, which must outlive it; parse_url keeps its
  // cleaned copy in a local for that reason.
  return std::make_pair(common::ascii_lower(text.substr(0, len)), text.substr(len + 1));
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits
// after it is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if (s[pos] == '%' && pos + 2 < s.size() && hex_value(s[pos + 1]) >= 0 && hex_value(s[pos + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[pos + 1]) * 16 + hex_value(s[pos + 2]));
      // Skips the two digits; the loop's own increment skips the "%".
      pos += 2;
    } else {
      out += s[pos];
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. None when invalid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix selects the radix: "0x1F" is 31 and "017" is 15. A lone "0" is too short for the
  // octal case and reads as decimal 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits, so the loop does not run and the value is 0.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_value(c);
    // hex_value also accepts letters, so the radix test is what refuses "1a" as decimal and "08"
    // as octal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays out of range, never wraps
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() at once. Empty parts
// are kept: "a..b." gives "a", "", "b" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Decides whether a host must be an IPv4 address. Only the last part counts, after one trailing
// dot is ignored, so "example.08" is held to be numeric and then fails in parse_ipv4 instead of
// passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && parse_ipv4_number(last);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t part_idx = 0; part_idx + 1 < numbers.size(); ++part_idx) {
    if (numbers[part_idx] > 255) return std::nullopt;
  }
  // The last part may use 5 - n bytes for n parts: below 256 with four parts, below 2^32 with one.
  // The capped value 2^32 from parse_ipv4_number therefore fails for every count.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t part_idx = 0; part_idx + 1 < numbers.size(); ++part_idx) {
    address += numbers[part_idx] << (8 * (3 - part_idx));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Applied after percent-decoding, so "a%2Fb" is seen as "a/b" and refused.
bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Default-ignorable code points that international domain names drop; any
// other one (joiners, bidi controls, fillers) makes the host unusable, so it
// is kept as Unicode and can match no trusted name.
bool is_dropped_ignorable(utf8proc_int32_t cp) {
  return cp == 0x00AD || cp == 0x034F || (cp >= 0x180B && cp <= 0x180D) || cp == 0x200B || cp == 0x2060 ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Folds a non-ASCII host: compatibility forms and case (NFKC case folding),
// the ideographic full stop to ".". None when it contains an ignorable code
// point that domain names do not drop.
std::optional<std::string> fold_unicode_host(const std::string& host) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(host.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(host.size());
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) return std::nullopt;
    // This test must come before the mapping, because UTF8PROC_IGNORE removes every ignorable code
    // point and would leave no trace of the ones that make a host unusable.
    if (utf8proc_get_property(cp)->ignorable && !is_dropped_ignorable(cp)) return std::nullopt;
    pos += n;
  }
  utf8proc_uint8_t* mapped = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                      UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);
  const auto len = utf8proc_map(bytes, size, &mapped, options);
  if (len < 0) return std::nullopt;
  // utf8proc_map allocates the buffer with malloc, so it is copied with its explicit length and
  // then released with free.
  std::string folded(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(len));
  std::free(mapped);
  std::string out;
  // Runs after the mapping because the compatibility step turns the halfwidth form U+FF61 into
  // U+3002, which is then replaced here too.
  for (std::size_t at = 0; at < folded.size();) {
    if (folded.compare(at, 3, "\xE3\x80\x82") == 0) {  // U+3002
      out += '.';
      at += 3;
    } else {
      out += folded[at++];
    }
  }
  return out;
}

// The host of a special-scheme address, serialised; none on failure.
std::optional<std::pair<std::string, bool>> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 3) return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string inner(input.substr(1, input.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    // Writing the parsed address back gives one spelling for each address: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]". The true in the pair marks an IP address.
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    return std::make_pair("[" + std::string(buf) + "]", true);
  }
  // Decoding comes first, so that all the checks below see the real characters of the host and not
  // their escapes.
  const std::string domain = common::utf8_lossy(percent_decode(input));
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string host;
  if (ascii) {
    host = common::ascii_lower(domain);
  } else {
    auto folded = fold_unicode_host(domain);
    if (!folded) return std::make_pair(domain, false);
    host = std::move(*folded);
  }
  // Folding can leave nothing, for example when the host consisted only of soft hyphens.
  if (host.empty()) return std::nullopt;
  const bool still_unicode = std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (still_unicode) return std::make_pair(host, false);
  if (std::any_of(host.begin(), host.end(), [](char c) { return is_forbidden_domain_char(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if (ends_in_number(host)) {
    auto ipv4 = parse_ipv4(host);
    if (!ipv4) return std::nullopt;
    return std::make_pair(*ipv4, true);
  }
  return std::make_pair(host, false);
}

// "%" is not encoded unless `extra` names it, so escapes already present survive and a target can
// be parsed again without being escaped twice. A space becomes "%20".
void percent_encode_into(std::string& out, std::string_view s, std::string_view extra) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || extra.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

// Encoded dots count as dots, so "%2e%2e" climbs one level just as ".." does.
bool is_single_dot(std::string_view seg) { return seg == "." || common::ascii_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  const auto lower = common::ascii_lower(seg);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The request target: the path (backslashes read as slashes, dot segments
// resolved) and the query, percent-encoded; the fragment is dropped.
std::string build_target(std::string_view rest) {
  // The fragment is cut before the query is looked for, since a "?" after "#" belongs to the
  // fragment.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto question = rest.find('?');
  const auto path = rest.substr(0, question);

  // "/a/b/../c" collects a and b, drops b and adds c, giving "/a/c". "/a/b/.." ends on a dot
  // segment and keeps its slash: "/a/". An empty path yields one empty segment and so "/".
  std::vector<std::string> segments;
  std::string_view remaining = path;
  if (!remaining.empty() && is_slash(remaining.front())) remaining.remove_prefix(1);
  bool trailing_slash_needed = false;
  while (true) {
    std::size_t cut = 0;
    while (cut < remaining.size() && !is_slash(remaining[cut])) ++cut;
    const auto seg = remaining.substr(0, cut);
    const bool last = cut == remaining.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing left to remove, and ".." has no effect.
      if (!segments.empty()) segments.pop_back();
      trailing_slash_needed = last;
    } else if (is_single_dot(seg)) {
      trailing_slash_needed = last;
    } else {
      segments.emplace_back(seg);
      trailing_slash_needed = false;
    }
    if (last) break;
    remaining.remove_prefix(cut + 1);
  }
  std::string target;
  for (const auto& seg : segments) {
    target += '/';
    percent_encode_into(target, seg, "\"<>`{}");
  }
  if (trailing_slash_needed || target.empty()) target += '/';
  if (question != std::string_view::npos) {
    target += '?';
    percent_encode_into(target, rest.substr(question + 1), "\"<>'");
  }
  return target;
}

}  // namespace

// Socket and resolver calls expect "::1" without the brackets that the address form carries.
std::string Url::connect_host() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::authority() const {
  if (!port) return host;
  return host + ":" + std::to_string(*port);
}

std::optional<Url> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  auto scheme = split_scheme(input);
  if (!scheme || (scheme->first != "https" && scheme->first != "http")) return std::nullopt;
  std::string_view rest = scheme->second;
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view host_port = rest.substr(0, authority_end);
  // Drops user information up to the last "@", so "a@b@host" names "host" and the text before it
  // cannot be taken for the host.
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);

  // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" only the colon after "]"
  // starts the port.
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t pos = 0; pos < host_port.size(); ++pos) {
    if (host_port[pos] == '[') inside_brackets = true;
    if (host_port[pos] == ']') inside_brackets = false;
    if (host_port[pos] == ':' && !inside_brackets) {
      colon = pos;
      break;
    }
  }
  const auto host_text = host_port.substr(0, colon);
  if (host_text.empty()) return std::nullopt;

  Url url;
  url.scheme = scheme->first;
  if (colon != std::string_view::npos) {
    const auto port_text = host_port.substr(colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
    // An empty port, as in "host:", means the default.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run of digits is refused before the 32-bit value can
        // overflow.
        if (port > 65535) return std::nullopt;
      }
      const std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(host->first);
  url.host_is_ip = host->second;
  url.target = build_target(rest.substr(authority_end));
  return url;
}

std::optional<Url> resolve_location(const Url& base, std::string_view location) {
  const std::string cleaned = clean_input(location);
  std::string_view loc = cleaned;
  if (split_scheme(loc)) return parse_url(loc);
  if (loc.size() >= 2 && is_slash(loc[0]) && is_slash(loc[1])) return parse_url(base.scheme + ":" + cleaned);
  const std::string origin = base.scheme + "://" + base.authority();
  // The query has to go first, because a "/" inside it would mislead the rfind below.
  const auto base_path = base.target.substr(0, base.target.find('?'));
  if (loc.empty()) return parse_url(origin + base.target);
  if (is_slash(loc.front())) return parse_url(origin + cleaned);
  if (loc.front() == '?') return parse_url(origin + base_path + cleaned);
  if (loc.front() == '#') return parse_url(origin + base.target);
  // Keeps everything up to the last slash. A target from build_target starts with "/", so there is
  // one to find.
  return parse_url(origin + base_path.substr(0, base_path.rfind('/') + 1) + cleaned);
}

std::optional<std::string> trusted_url(std::string_view address) {
  const auto url = parse_url(address);
  if (!url || url->scheme != "https" || url->host_is_ip) return std::nullopt;
  const auto hosts = trusted_hosts();
  // The whole host must be equal, so neither a deeper subdomain nor a longer name that merely
  // contains the domain matches.
  if (std::find(hosts.begin(), hosts.end(), url->host) == hosts.end()) return std::nullopt;
  return std::string(address);
}

}  // namespace update_check
