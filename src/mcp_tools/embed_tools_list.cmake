# cmake -DINPUT=<json> -DOUTPUT=<cpp> -P embed_tools_list.cmake
# Writes the catalogue text into a C++ source as one raw string literal.
file(READ "${INPUT}" content)
string(JSON tool_count ERROR_VARIABLE json_error LENGTH "${content}")
if(json_error)
  message(FATAL_ERROR "mcp_tools_list.json must be valid JSON: ${json_error}")
endif()
set(delimiter "toolsjson")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "mcp_tools_list.json contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from mcp_tools_list.json (${tool_count} tools); do not edit.\n"
  "#include <string_view>\n\n"
  "namespace mcp_tools {\n\n"
  "extern const std::string_view kToolsListJson;\n"
  "const std::string_view kToolsListJson = R\"${delimiter}(${content})${delimiter}\";\n\n"
  "}  // namespace mcp_tools\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
