// The fixed texts that refuse an agent a fact domain, and reading the domain
// back out of one (so the tools can file an access request for it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace db::facts {

inline constexpr std::string_view kDenialPrefix = "Access denied: this agent has not been granted access to ";

std::string domain_denial(const std::string& domain);
std::string any_domain_denial();

// The denied domain; "" for a denial of every domain; absent for any other
// text. The prefix may follow other text (an error's display form).
std::optional<std::string> parse_domain_denial(std::string_view text);

}  // namespace db::facts
