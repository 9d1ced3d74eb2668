/*
 * Serves the vault's indexed documents to agents as plain-text resources, with one function for
 * the paged list and one for reading a document. The list quietly checks the caller's tier, loads
 * the file listing, turns the cursor into a start row and cuts one page from there. Reading
 * authorizes first, then takes the name out of the uri and joins the stored chunks into one text.
 * Neither keeps state between calls; both log a successful answer and wrap it with the reply
 * builders.
 */
#include "mcp_server/resources.hpp"

#include <fmt/format.h>

#include "common/runtime_paths.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/chunk_store.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/identity.hpp"
#include "mcp_server/replies.hpp"

namespace mcp_server {
namespace {

using common::Json;

// The last component of a path (a trailing "/" ignored), or the whole path.
std::string file_name_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  // "/docs/a.pdf/" gives "a.pdf". For "/" the part after the slash is empty, so the path itself is
  // returned.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// The file names are the vault's content too: only an agent that could read
// the documents may see them listed. Asked quietly: listing is discovery, so
// an agent without the tier gets an empty list, not a refusal or an access
// request; a name that only claims a token-protected agent holds nothing.
bool may_list_documents(const McpState& state, const std::string& db_path,
                        const std::optional<std::string>& query_session_id, const http::Headers& headers,
                        const std::string& client_ip, const std::string& user_agent) {
  std::string agent;
  if (auto token_agent = bearer_token_agent_id(headers, db_path)) {
    agent = *token_agent;
  } else {
    agent = resolve_agent_id(*state.session_agents, *state.client_agents, query_session_id, headers, client_ip,
                             user_agent);
    // Without a bearer token the agent id is only claimed, so a protected agent is turned away
    // here. A failed lookup counts as protected.
    auto is_protected = db::agent_is_token_protected(db_path, agent);
    if (!is_protected || *is_protected) return false;
  }
  auto holds = db::agent_has_scope(db_path, agent, std::string(kResourceReadScope));
  return holds && *holds;
}

}  // namespace

Json resources_list(const McpState& state, const std::optional<std::string>& query_session_id,
                    const http::Headers& headers, const std::string& client_ip, const std::string& user_agent,
                    const Json& params, const Json& request_id) {
  // This id is only for the log entry; may_list_documents works out for itself who is asking.
  const std::string agent = resolve_agent_id_for_logging(state, query_session_id, headers, client_ip, user_agent);
  auto paths = common::get_runtime_paths();
  const std::string db_path = paths ? paths->db_path : state.db_path;
  // Stays empty when the agent may not list and also when the query fails, so both look like an
  // empty vault.
  std::vector<Json> files;
  if (may_list_documents(state, common::db_path_or(state.db_path), query_session_id, headers, client_ip,
                         user_agent))
    if (auto listed = db::list_ingested_files(db_path)) files = std::move(listed).value();
  std::uint64_t offset = 0;
  // An absent or null cursor means the first page. Any other value must decode: a number such as
  // 200 is refused, not taken as an offset.
  if (const auto cursor = params.is_object() ? params.find("cursor") : params.end();
      params.is_object() && cursor != params.end() && !cursor->is_null()) {
    const auto decoded =
        cursor->is_string() ? listing_cursor_start(cursor->get_ref<const std::string&>(), files) : std::nullopt;
    if (!decoded)
      return jsonrpc_error(request_id, -32602,
                           "Invalid cursor: pass the nextCursor of the previous page, or none for the first page.");
    offset = *decoded;
  }

  Json entries = Json::array();
  // With 450 files and offset 400, end is min(450, 600) = 450. An offset past the last file gives
  // an empty page.
  const std::size_t end = std::min<std::size_t>(files.size(), offset + kResourcePageSize);
  for (std::size_t at = offset; at < end; ++at) {
    const Json& file = files[at];
    // A skipped row still uses up its place, so a page can hold fewer than 200 entries while more
    // pages follow.
    if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) continue;
    const std::string name = file_name_of(file["path"].get<std::string>());
    std::int64_t chunks = 0;
    // A count that is missing, not an integer or above INT64_MAX is shown as 0; the range test
    // keeps a large unsigned value from turning negative.
    if (auto c = file.find("chunks_count"); c != file.end() && c->is_number_integer() &&
                                            (c->is_number_unsigned() ? c->get<std::uint64_t>() <= INT64_MAX : true))
      chunks = c->get<std::int64_t>();
    std::string added = "unknown";
    if (auto a = file.find("added_at"); a != file.end() && a->is_string()) added = a->get<std::string>();
    Json entry = Json::object();
    entry["uri"] = std::string(kDocumentUriPrefix) + name;
    entry["name"] = name;
    entry["description"] = fmt::format("{} chunk(s), last indexed {}", chunks, added);
    entry["mimeType"] = "text/plain";
    entries.push_back(std::move(entry));
  }
  emit_mcp_log(state, agent, client_ip, "resources/list", "", "Agent listed vault document resources",
               fmt::format("Returned: {} resources", entries.size()));
  Json result = Json::object();
  result["resources"] = std::move(entries);
  // Taken from the listing row, not from the entries, so skipped rows do not matter. With 450
  // files, the pages ending at 200 and 400 carry a cursor and the last one does not.
  if (end < files.size()) result["nextCursor"] = listing_cursor(files[end - 1]);
  return jsonrpc_result(request_id, std::move(result));
}

// Unlike the list, this answers an agent without the tier with the refusal that the authorization
// step has built.
Json resources_read(const McpState& state, const std::optional<std::string>& query_session_id,
                    const http::Headers& headers, const std::string& client_ip, const std::string& user_agent,
                    const Json& params, const Json& request_id) {
  std::string uri;
  if (params.is_object())
    if (auto found = params.find("uri"); found != params.end() && found->is_string()) uri = found->get<std::string>();
  const std::string summary = "uri='" + uri + "'";
  // Runs before the uri is checked, so an unauthorized caller gets the refusal whatever uri it
  // sent.
  auto agent = resolve_and_authorize_agent(state, query_session_id, headers, client_ip, user_agent, "resources/read",
                                           summary, std::string(kResourceReadScope), request_id);
  if (!agent) return std::move(agent).error();

  // The prefix has 18 characters and at least one must follow, so the bare prefix is refused too.
  // A missing or non-string uri arrives here as an empty string.
  if (uri.size() <= kDocumentUriPrefix.size() || uri.compare(0, kDocumentUriPrefix.size(), kDocumentUriPrefix) != 0)
    return jsonrpc_error(request_id, -32602,
                         "Unsupported or missing resource uri: '" + uri +
                             "'. Expected 'vault://documents/{filename}'.");
  // Used as it stands, without percent-decoding, because the list appends the raw file name to the
  // prefix.
  const std::string reference = uri.substr(kDocumentUriPrefix.size());
  const std::string not_found = "Resource not found: '" + uri + "'";

  auto page = db::get_document_chunks(common::db_path_or(state.db_path), reference, 0, kResourceChunkLimit);
  // A failed lookup and a document without chunks give the same answer.
  if (!page || page->chunks.empty()) return jsonrpc_error(request_id, -32602, not_found);

  std::string text;
  for (std::size_t idx = 0; idx < page->chunks.size(); ++idx) {
    // The separator depends on the position, not on the content: a chunk without text between "a"
    // and "b" leaves two separators in a row.
    if (idx) text += "\n\n";
    const Json& chunk = page->chunks[idx];
    if (chunk.is_object())
      if (auto content = chunk.find("content"); content != chunk.end() && content->is_string())
        text += content->get<std::string>();
  }
  emit_mcp_log(state, agent.value(), client_ip, "resources/read", summary, "Agent read resource '" + uri + "'",
               fmt::format("Returned: {} of {} chunks", page->chunks.size(), page->total));

  Json item = Json::object();
  item["uri"] = uri;
  item["mimeType"] = "text/plain";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["contents"] = Json::array({std::move(item)});
  return jsonrpc_result(request_id, std::move(result));
}

}  // namespace mcp_server
