// search_memory: the agents' search over every indexed chunk. The whole hit
// list comes from the hybrid search; the page is cut here and only the
// page's chunks are located in their files. Read-only; no state.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/chunk_positions.hpp"
#include "db/search_hit.hpp"
#include "db/search_request.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

common::Json tool_search_memory(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                common::Json arguments, common::Json request_id);

// {query, mode, total_matches, total, offset, limit, filters, results}.
common::Json build_search_memory_payload(const std::string& query, std::uint64_t total_matches,
                                         std::uint64_t offset, std::uint64_t limit, const db::SearchFilters& filters,
                                         std::span<const db::SearchHit> page,
                                         const std::map<std::string, db::ChunkPosition>& positions);

// One result object of the payload; keys from chunk_id on are the hit's
// values unchanged (null when missing).
common::Json normalize_search_match_result(const db::SearchHit& hit, std::uint64_t match_number,
                                           std::uint64_t total_matches,
                                           const std::map<std::string, db::ChunkPosition>& positions);

}  // namespace mcp_tools
