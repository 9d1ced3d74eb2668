#include "desktop/tool_caps.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "common/text.hpp"
#include "mcp_tools/tool_catalogue.hpp"

namespace desktop {

namespace {

using Caps = std::map<std::pair<std::string, std::string>, std::size_t, std::less<>>;

const Caps& caps() {
  static const Caps read = [] {
    Caps out;
    for (const common::Json& tool : mcp_tools::parse_tools_list()) {
      const auto props = tool.value("/inputSchema/properties"_json_pointer, common::Json::object());
      for (const auto& [name, schema] : props.items())
        if (schema.is_object() && schema.contains("maxLength") && schema["maxLength"].is_number_unsigned())
          out[{tool.value("name", std::string()), name}] = schema["maxLength"].get<std::size_t>();
    }
    return out;
  }();
  return read;
}

}  // namespace

std::optional<std::size_t> tool_text_cap(std::string_view tool, std::string_view property) {
  auto found = caps().find(std::pair<std::string, std::string>(tool, property));
  if (found == caps().end()) return std::nullopt;
  return found->second;
}

common::Result<void, std::string> check_tool_text_cap(std::string_view tool, std::string_view property,
                                                      std::string_view label, std::string_view text) {
  const auto cap = tool_text_cap(tool, property);
  if (!cap) return {};
  const std::size_t length = common::char_count(text);
  if (length <= *cap) return {};
  return common::Err(fmt::format("The {} is too long: {} characters (at most {}).", label, length, *cap));
}

}  // namespace desktop
