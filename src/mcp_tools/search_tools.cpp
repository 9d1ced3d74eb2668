// search_memory, one call:
//   1. query: a non-empty string, used as given (else -32602, nothing logged)
//   2. the choices, counts and their defaults come decoded from the door;
//      the dates must be readable (else -32602 naming the forms accepted)
//   3. 0 as page size is 1
//   4. the filter record from the whole argument object; the reply form
//   5. the search (the whole hit list)
//   6. the page, the positions of its chunks, the text and the payload
//   7. one "mcp-agent-log" entry, then the reply
#include "mcp_tools/search_tools.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/search.hpp"
#include "db/search_hit.hpp"
#include "db/search_timing.hpp"
#include "db/search_trace.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_support.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using mcp_tools::arg;


template <class T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The door fills in "json" when the agent leaves the form out.
bool wants_text(const Json& args) { return mcp_tools::text_arg(args, "response_format") == "text"; }

const db::ChunkPosition* position_of(const db::SearchHit& hit,
                                     const std::map<std::string, db::ChunkPosition>& positions) {
  auto found = positions.find(hit.chunk_id);
  return found == positions.end() ? nullptr : &found->second;
}

std::string render_block(const db::SearchHit& hit, std::uint64_t match_number, std::uint64_t total,
                         const std::map<std::string, db::ChunkPosition>& positions) {
  std::string block = fmt::format("[Match #{} of {} | relevance: {}]", match_number, total,
                                  hit.relevance_score.value_or(0));
  if (hit.vector_similarity) block += fmt::format("\nVector similarity: {:.3f}", *hit.vector_similarity);
  if (const db::ChunkPosition* position = position_of(hit, positions))
    block += fmt::format("\nPosition: chunk {} of {} in this file", position->position + 1, position->total);
  block += fmt::format("\nChunk ID: {}\nTitle: {}\nType: {}\nLast Modified: {}\nSource: {}\nContent:\n\"{}\"\n",
                       hit.chunk_id, hit.title.value_or("Untitled"), hit.document_type.value_or("unknown"),
                       hit.date_modified.value_or("unknown"), hit.source_file.value_or("Unknown Source"),
                       hit.content);
  return block;
}

}  // namespace

Json normalize_search_match_result(const db::SearchHit& hit, std::uint64_t match_number, std::uint64_t total_matches,
                                   const std::map<std::string, db::ChunkPosition>& positions) {
  const db::ChunkPosition* position = position_of(hit, positions);
  Json result = Json::object();
  result["match_number"] = match_number;
  result["total_matches"] = total_matches;
  result["chunk_index"] = position ? Json(position->position) : Json(nullptr);
  result["chunks_in_file"] = position ? Json(position->total) : Json(nullptr);
  result["relevance"] = hit.relevance_score.value_or(0);
  result["vector_similarity"] = value_or_null(hit.vector_similarity);
  result["chunk_id"] = hit.chunk_id;
  result["title"] = value_or_null(hit.title);
  result["type"] = value_or_null(hit.document_type);
  result["last_modified"] = value_or_null(hit.date_modified);
  result["source"] = value_or_null(hit.source_file);
  result["provenance"] = value_or_null(hit.provenance);
  result["content_snippet"] = hit.content;
  result["search_type"] = hit.search_type;
  return result;
}

Json build_search_memory_payload(const std::string& query, std::uint64_t total_matches, std::uint64_t offset,
                                 std::uint64_t limit, const db::SearchFilters& filters, std::span<const db::SearchHit> page,
                                 const std::map<std::string, db::ChunkPosition>& positions) {
  Json filter_values = Json::object();
  filter_values["document_type"] = optional_text(filters.document_type);
  filter_values["source_file"] = optional_text(filters.source_file);
  filter_values["date_from"] = optional_text(filters.date_from);
  filter_values["date_to"] = optional_text(filters.date_to);
  filter_values["include_derived"] = filters.include_derived;
  filter_values["provenance"] = optional_text(filters.provenance);

  Json results = Json::array();
  for (std::size_t idx = 0; idx < page.size(); ++idx)
    results.push_back(normalize_search_match_result(page[idx], offset + idx + 1, total_matches, positions));

  Json payload = Json::object();
  payload["query"] = query;
  payload["mode"] = std::string(filters.mode.text());
  payload["total_matches"] = total_matches;
  payload["total"] = total_matches;
  payload["offset"] = offset;
  payload["limit"] = limit;
  payload["filters"] = std::move(filter_values);
  payload["results"] = std::move(results);
  return payload;
}

// The dates must be ones the search can read: one that cannot be read would
// otherwise filter everything away, or nothing, without a word. (The choices
// are the door's: it hands them on in their declared spelling.)
std::optional<mcp_tools::ArgError> checked_filter_arguments(const Json& arguments) {
  for (const char* key : {"date_from", "date_to"})
    if (auto date = mcp_tools::date_arg(arguments, key); !date) return date.error();
  return std::nullopt;
}

Json tool_search_memory(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                        Json arguments, Json request_id) {
  auto query = mcp_tools::text_arg(arguments, "query");
  if (!query || query->empty()) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'query' parameter");
  // Control characters are no search terms: a query of nothing else is as
  // blank as one of spaces, not a question the embedding answers anyway.
  for (char& c : *query)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  if (auto refusal = checked_filter_arguments(arguments)) return mcp_tools::invalid_argument(request_id, *refusal);
  const std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");
  const std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);
  const db::SearchFilters filters = db::SearchFilters::from_json(arguments);
  const bool text_form = wants_text(arguments);
  const char* format = text_form ? "text" : "json";
  const std::string db_path = mcp_tools::tool_db_path(state);
  const std::string filters_text = filters.debug_string();

  const std::string log_arguments =
      fmt::format("query='{}', limit={}, offset={}, filters={}, format={}", *query, limit, offset, filters_text, format);
  const std::string log_message = fmt::format("Agent searched memory for: '{}'", *query);

  // Where the time went, for the trace: a few searches are slow while
  // files are being indexed.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  // One connection for the search and the positions of its page.
  auto conn = db::connect(db_path);
  const double lease_ms = ms_since(started);
  const Clock::time_point searched = Clock::now();
  // Only the page is shown, so only its hits are dated.
  auto found = conn ? db::hybrid_search_with_filters(*conn, db_path, *query, filters, db::embed_search_query,
                                                     db::SearchPath::Indexed, db::HitDates::Deferred)
                    : db::DbResult<db::SearchHits>(common::Err(std::move(conn).error()));
  const double search_ms = ms_since(searched);
  const Clock::time_point paged = Clock::now();
  if (!found) {
    const std::string error = mcp_tools::agent_text(found.error());
    emit_mcp_log(state, agent_id, client_ip, "search_memory", log_arguments, log_message, "Error: " + error);
    return mcp_server::mcp_tool_error(request_id, "Database search error: " + error, error);
  }
  db::SearchHits& hits = *found;
  const std::uint64_t total = hits.size();

  std::string text;
  std::string response;
  Json payload;
  if (hits.empty()) {
    text = "No matching document chunks found.";
    response = "Returned: 0 matching chunks";
    payload = build_search_memory_payload(*query, 0, offset, limit, filters, {}, {});
  } else {
    const std::span<db::SearchHit> page =
        offset < total ? std::span<db::SearchHit>(hits).subspan(offset, std::min(limit, total - offset))
                       : std::span<db::SearchHit>();
    db::date_search_hits(page);
    const auto positions = db::chunk_positions(*conn, db_path, page);

    if (text_form) {
      text = fmt::format("Search results for '{}': showing {}\u2013{} of {} total matches\n\n", *query, offset + 1,
                         offset + page.size(), total);
      for (std::size_t idx = 0; idx < page.size(); ++idx) {
        if (idx > 0) text += "\n";
        text += render_block(page[idx], offset + idx + 1, total, positions);
      }
    }
    payload = build_search_memory_payload(*query, total, offset, limit, filters, page, positions);
    response = fmt::format("Returned: {} of {} matching chunks (offset {}, limit {})", page.size(), total, offset, limit);
  }
  emit_mcp_log(state, agent_id, client_ip, "search_memory", log_arguments, log_message, response);
  db::search_trace("search_memory took {:.2f} ms (at {} ms): lease {:.2f} ms, search {:.2f} ms ({}), page {:.2f} ms",
                   ms_since(started),
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count(),
                   lease_ms, search_ms,
                   db::last_search_timing().describe(), ms_since(paged));
  if (text_form) return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(payload));
  return mcp_server::mcp_json_success(request_id, std::move(payload));
}

void add_search_tools(Handlers& handlers) {
  handlers["search_memory"] = tool_search_memory;
  // The steps of every search, the window's too, go where the connector
  // keeps its trace; the console keeps one line per call.
  db::set_search_trace([](std::string_view line) { mcp_server::write_to_debug_log(line); });
}

}  // namespace mcp_tools
