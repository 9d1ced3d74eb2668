// The indexed documents as read-only text resources for agents, named
// "vault://documents/" + the file name. Listing needs no tier; reading
// needs "communication". Reading joins the document's chunks (at most 5000)
// with blank lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "mcp_server/http_router.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

inline constexpr std::string_view kDocumentUriPrefix = "vault://documents/";
inline constexpr std::int64_t kResourceChunkLimit = 5000;

common::Json resources_list(const MpcState& state, const std::optional<std::string>& query_session_id,
                            const http::Headers& headers, const std::string& client_ip,
                            const std::string& user_agent, const common::Json& request_id);
common::Json resources_read(const MpcState& state, const std::optional<std::string>& query_session_id,
                            const http::Headers& headers, const std::string& client_ip,
                            const std::string& user_agent, const common::Json& params,
                            const common::Json& request_id);

// STAND-IN SEAM until the document index lands in this tree: the two index
// reads the resources use. Without a source the index is empty.
struct DocumentChunkPage {
  std::vector<common::Json> chunks;  // {chunk_id, content, source_file, created_at}
  std::int64_t total = 0;
};
struct DocumentIndexSource {
  // Indexed files, newest first: {path, chunks_count, added_at, ...}.
  std::function<db::DbResult<std::vector<common::Json>>(const std::string& db_path)> list_ingested_files;
  std::function<db::DbResult<DocumentChunkPage>(const std::string& db_path, std::string_view name,
                                                std::int64_t offset, std::int64_t limit)>
      get_document_chunks;
};
void set_document_index_source(DocumentIndexSource source);

}  // namespace mcp_server
