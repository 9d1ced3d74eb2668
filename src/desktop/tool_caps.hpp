// The text caps the agents' tools declare (the maxLength of their schemas),
// read for the window's own inputs of the same things, so a task or a search
// typed in the window is held to the limits an agent's is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace desktop {

// The declared maxLength of `property` of `tool`, if it has one.
std::optional<std::size_t> tool_text_cap(std::string_view tool, std::string_view property);

// Success, or "The {label} is too long: {n} characters (at most {cap})."
// when `text` has more characters than the tool's cap.
common::Result<void, std::string> check_tool_text_cap(std::string_view tool, std::string_view property,
                                                      std::string_view label, std::string_view text);

}  // namespace desktop
