/*
 * Builds two refusal texts on one shared prefix and reads the domain back by searching for that
 * prefix and the fixed words after it, so the builders and the parser must change together.
 */
#include "db/facts/denial.hpp"

#include <fmt/format.h>

namespace db::facts {

std::string domain_denial(const std::string& domain) {
  return fmt::format(
      "{}the '{}' fact domain. The user can approve it in the Rodazavur Adure app (a request is waiting there), or grant "
      "it under Agents -> Access -> Fact domains.",
      kDenialPrefix, domain);
}

std::string any_domain_denial() {
  return std::string(kDenialPrefix) +
         "any fact domain. The user can approve access in the Rodazavur Adure app (a request is waiting there), or grant a "
         "domain under Agents -> Access -> Fact domains.";
}

std::optional<std::string> parse_domain_denial(std::string_view text) {
  const std::size_t at = text.find(kDenialPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + kDenialPrefix.size());
  if (rest.starts_with("the '")) {
    // The 5 skips "the '": from "the 'work' fact domain" this leaves "work' fact domain", and the
    // closing words found at 4 cut it to "work".
    const std::string_view named = rest.substr(5);
    const std::size_t end = named.find("' fact domain");
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(named.substr(0, end));
  }
  if (rest.starts_with("any fact domain")) return std::string();
  return std::nullopt;
}

}  // namespace db::facts
