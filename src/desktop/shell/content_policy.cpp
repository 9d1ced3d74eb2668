/*
 * Renders the policy for a given connector port and writes it into the page's HTML. The search for
 * the meta element runs on a lower-cased copy, and the original text is then cut at the same
 * offsets, so everything outside the attribute value keeps its bytes.
 */
#include "desktop/shell/content_policy.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace desktop::shell {

std::string content_security_policy(std::uint16_t connector_port) {
  return fmt::format(
      "default-src 'self'; connect-src 'self' http://127.0.0.1:{0} http://localhost:{0}; script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:;",
      connector_port);
}

namespace {

// Works byte by byte and keeps the length, so an offset found in the result is valid in the input.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Text that may sit in a double-quoted HTML attribute.
std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string fill_policy_meta(std::string_view html, std::string_view policy) {
  const std::string folded = lower(html);
  std::size_t tag = 0;
  while ((tag = folded.find("<meta", tag)) != std::string::npos) {
    const std::size_t end = folded.find('>', tag);
    if (end == std::string::npos) break;
    const std::string_view element(folded.data() + tag, end - tag);
    if (element.find("content-security-policy") == std::string_view::npos) {
      tag = end;
      continue;
    }
    // The content attribute's value, quoted either way.
    std::size_t attr = element.find("content=");
    if (attr == std::string_view::npos) break;
    // Turns the offset within the element into one in html and steps over the 8 characters of
    // content= to the opening quote. With tag at 100 and content= found at 43, attr becomes 151.
    attr += tag + 8;
    const char quote = html[attr];
    if (quote != '"' && quote != '\'') break;
    const std::size_t close = html.find(quote, attr + 1);
    // A value that does not close before the element's end leaves the page unchanged.
    if (close == std::string_view::npos || close > end) break;
    std::string out(html.substr(0, attr + 1));
    out += attribute_text(policy);
    out += html.substr(close);
    return out;
  }
  return std::string(html);
}

}  // namespace desktop::shell
