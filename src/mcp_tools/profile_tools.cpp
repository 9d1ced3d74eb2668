// update_profile and fetch_profile_summary: agents keep the user's profile
// (display name and free metadata) and read it back; every update also
// refreshes "profile.md" in the vault, which the user may edit in turn.
#include <fmt/format.h>


#include "common/log.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_queries.hpp"
#include "ingestion/writers/profile_vault_file.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/entity_tools.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using mcp_server::McpState;

// How the log shows the display name: quoted and escaped when given, so a
// given empty name differs from none.
std::string display_name_summary(const std::optional<std::string>& name) {
  // Without a name the result is the bare word (none), which no given name can produce, since
  // those are wrapped in set("...").
  if (!name) return "(none)";
  std::string out = "set(\"";
  // Reading bytes as unsigned matters: where char is signed, the bytes of a UTF-8 character would
  // be negative, pass the test for control characters and be escaped. As it is, bytes from 0x80 up
  // are copied unchanged.
  for (unsigned char c : *name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Control bytes become two hex digits, so a name cannot break the log line. For example, a,
      // a quote, b and a newline come out as set("a\"b\x0a").
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

Json tool_update_profile(const McpState& state, const std::string& agent_id, const std::string& client_ip,
                         Json arguments, Json request_id) {
  // An empty string still counts as a given name here and passes the check below; only leaving out
  // both arguments is refused.
  const auto display_name = text_arg(arguments, "display_name");
  const Json* metadata_arg = arg(arguments, "metadata");
  if (!display_name && !metadata_arg)
    return mcp_server::jsonrpc_error(request_id, -32602, "Provide at least one of 'display_name' or 'metadata'");
  // The metadata is copied out of the arguments, and leaving it out gives nullopt, so the database
  // call can tell missing metadata from an empty object.
  const std::optional<Json> metadata = metadata_arg ? std::optional<Json>(*metadata_arg) : std::nullopt;

  auto entity = db::update_user_profile(tool_db_path(state), display_name, metadata);
  // The log records only whether metadata was given, not its content, while the name is written
  // out in full. The same summary serves the failure and the success entry.
  const std::string summary = fmt::format("display_name={}, metadata={}", display_name_summary(display_name),
                                          metadata_arg ? "true" : "false");
  if (!entity) {
    mcp_server::emit_mcp_log(state, agent_id, client_ip, "update_profile", summary, "Agent updated profile",
                             error_response(entity.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to update profile: " + mcp_tools::agent_text(entity.error()));
  }
  // The profile is stored; a file that cannot be refreshed now is caught
  // up by the next write.
  if (auto written = ingestion::create_profile_vault_file(tool_vault_path(state), *entity); !written)
    common::log_error("Warning: failed to refresh profile vault file: {}", written.error());
  // The text is built from the stored entity, not from the arguments, and has to be finished
  // before the return statement moves the entity into the reply.
  std::string text = "Profile updated successfully.\n\n" + format_entity_text(*entity);
  mcp_server::emit_mcp_log(state, agent_id, client_ip, "update_profile", summary, "Agent updated profile",
                           "Success: profile updated");
  // Sent only once the database holds the new profile, and sent even when the file refresh above
  // failed.
  mcp_server::emit_vault_changed(state, {"entities", "graph"}, "update_profile", "Profile updated by agent");
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(*entity));
}

// The arguments are left unnamed because this tool reads none; the parameter stays so that the
// signature matches the other handlers.
Json tool_fetch_profile_summary(const McpState& state, const std::string& agent_id, const std::string& client_ip, Json,
                                Json request_id) {
  auto entities = db::get_entity_by_type(tool_db_path(state), "User_Profile");
  const std::string message = "Agent fetched default profile summary";
  if (!entities) {
    mcp_server::emit_mcp_log(state, agent_id, client_ip, "fetch_profile_summary", "{}", message,
                             error_response(entities.error()));
    return mcp_server::mcp_text_error(request_id, "Database fetch error: " + mcp_tools::agent_text(entities.error()));
  }
  // Two cases mean that there is no profile: an empty list, or a first entry whose status is
  // "empty_result". The emptiness test must come first, because front() on an empty vector is
  // undefined. Both give a success reply with an empty object, not an error.
  if (entities->empty() || string_or(entities->front(), "status", "") == "empty_result") {
    mcp_server::emit_mcp_log(state, agent_id, client_ip, "fetch_profile_summary", "{}", message,
                             "Returned: no profile found");
    return mcp_server::mcp_structured_success(request_id, "No profile entity found.", Json::object());
  }
  // Only the first entity is used; further ones of this type are ignored.
  Json entity = std::move(entities->front());
  const std::string name = string_or(entity, "display_name", "Unknown");
  // Text and log entry both read from the entity before the last line moves it into the reply.
  std::string text = fmt::format("Profile: {}\nPersona Anchors / Details:\n{}", name, format_metadata_text(entity));
  mcp_server::emit_mcp_log(state, agent_id, client_ip, "fetch_profile_summary", "{}", message,
                           fmt::format("Returned: profile summary for '{}'", name));
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(entity));
}

}  // namespace

// The names are the keys under which the handlers are found. Both functions are local to this
// file, so this registration is the way to reach them from outside.
void add_profile_tools(Handlers& handlers) {
  handlers["update_profile"] = tool_update_profile;
  handlers["fetch_profile_summary"] = tool_fetch_profile_summary;
}

}  // namespace mcp_tools
