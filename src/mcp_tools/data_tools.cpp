// create_data_file and ingest_structured_data.
//
// create_data_file writes a new CSV, XLSX or JSON file through the vault
// writer and leaves the indexing to the watcher. ingest_structured_data
// writes any JSON value as indented JSON (setting an older file aside) and
// indexes it at once as a text document. Refused arguments are -32602,
// failed writes -32000 (JSON-RPC errors); a failed indexing after the file
// was written is a tool error.
#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/source_matching.hpp"
#include "db/sync_paths.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/writers/backup.hpp"
#include "ingestion/writers/data_file_writer.hpp"
#include "ingestion/writers/vault_write.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"
#include "mcp_tools/write_tools.hpp"

namespace mcp_tools {
namespace {

using common::Json;
namespace fs = std::filesystem;

// The rows of `data`, which the door holds to an array of arrays of
// strings; none when it is missing.
std::optional<ingestion::DataRows> data_rows(const Json& arguments) {
  const Json* data = mcp_tools::arg(arguments, "data");
  // An empty array is not missing: it gives zero rows, and the caller's check for 'data' lets it
  // pass.
  if (!data || !data->is_array()) return std::nullopt;
  ingestion::DataRows rows;
  rows.reserve(data->size());
  // Converts each row without a check of its own, relying on the door having refused rows that are
  // not arrays of strings.
  for (const Json& row : *data) rows.push_back(row.get<std::vector<std::string>>());
  return rows;
}

}  // namespace

// Checks the arguments, has the writer create the file, then logs and announces it. Every refusal
// returns before the writer is called, so a -32602 reply means that nothing was written.
Json tool_create_data_file(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                           Json arguments, Json request_id) {
  // Absent and empty texts both become "", so one test covers the two cases.
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const std::string format = mcp_tools::text_arg(arguments, "format").value_or("");
  if (filename.empty() || format.empty())
    return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' or 'format' parameter");
  if (auto refusal = mcp_tools::control_character(arguments, "filename"))
    return mcp_tools::invalid_argument(request_id, *refusal);
  auto rows = data_rows(arguments);
  if (!rows) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'data' parameter: rows of cells, each row an array of strings");

  auto written = ingestion::create_data_file(mcp_tools::tool_vault_path(state), filename, *rows, format);
  if (!written) {
    const std::string error = mcp_tools::agent_text(written.error());
    emit_mcp_log(state, agent_id, client_ip, "create_data_file",
                 fmt::format("filename='{}', format='{}'", filename, format),
                 fmt::format("Failed to create data file '{}'", filename), "Error: " + error);
    return mcp_server::jsonrpc_error(request_id, -32000, "Failed to create data file: " + error);
  }
  // Format "csv" and filename "a.csv" give "Agent created CSV file 'a.csv'"; the log and the
  // change event share this text.
  const std::string message = fmt::format("Agent created {} file '{}'", common::to_upper(format), filename);
  emit_mcp_log(state, agent_id, client_ip, "create_data_file",
               fmt::format("filename='{}', format='{}', rows={}", filename, format, rows->size()), message,
               "Success: Data file created and will be auto-indexed");
  // Names only "files", as nothing has been indexed yet; ingest_structured_data, which indexes
  // within the call, adds "graph".
  emit_vault_changed(state, {"files"}, "create_data_file", message);
  // Dumped in a statement of its own because the next call moves the value away, and the order in
  // which function arguments are evaluated is not fixed.
  std::string text = mcp_tools::dump_indented(*written);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(*written));
}

namespace {

// The file ingest_structured_data writes is a vault file named by the
// agent: printable, a JSON file by its name, and no URL (whose scheme
// would become a folder of the vault).
std::optional<mcp_tools::ArgError> refused_json_filename(const Json& arguments, const std::string& filename) {
  // Returns the first refusal, or nothing when the name passes. Case is ignored: "Report.JSON"
  // passes, "notes.json.txt" does not. The "file:" test catches a URL written without "//", such
  // as "file:notes.json".
  if (auto refusal = mcp_tools::control_character(arguments, "filename")) return refusal;
  if (filename.find("://") != std::string::npos || common::ascii_lower(filename).starts_with("file:"))
    return fmt::format("'filename' must be a path inside the vault, not a URL (got '{}')", filename);
  if (!common::ascii_lower(filename).ends_with(".json"))
    return fmt::format("'filename' must name a JSON file ending in .json (got '{}')", filename);
  return std::nullopt;
}

}  // namespace

// Runs in a fixed order: check the arguments, build the text, set the old file aside, write,
// index, report. Up to the write, a failure ends with the old file kept or put back; after it, the
// new file stays whatever the indexing does.
Json tool_ingest_structured_data(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                 Json arguments, Json request_id) {
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const Json* given = mcp_tools::arg(arguments, "data");
  // An absent 'data' and a JSON null both end up null and are refused as missing. Other values
  // such as 0, false or [] are accepted and written.
  const Json data = given ? *given : Json();
  if (filename.empty() || data.is_null())
    return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' or 'data' parameter");
  if (auto refusal = refused_json_filename(arguments, filename)) return mcp_tools::invalid_argument(request_id, *refusal);
  // Made before the file on disk is touched, so trouble in producing the text cannot cost the
  // previous version.
  const std::string json_text = mcp_tools::dump_indented(data);

  auto path = db::safe_join_relative_path(mcp_tools::tool_vault_path(state), filename);
  if (!path)
    return mcp_server::jsonrpc_error(request_id, -32602,
                         "Invalid 'filename': it must be a path inside the vault (no absolute paths, drive letters "
                         "or '..')");
  // The result has two layers: an error means the old file could not be set aside, while success
  // holds a backup path only if one was made. Hence *backup is tested before **backup is read.
  auto backup = ingestion::backup_before_overwrite(*path);
  if (!backup)
    return mcp_server::jsonrpc_error(request_id, -32000,
                         "Could not set the existing file aside before replacing it, so nothing was written: " +
                             mcp_tools::agent_text(backup.error()));
  if (auto wrote = ingestion::write_new_file(*path, json_text); !wrote) {
    // The previous version goes back where it was.
    if (*backup) ingestion::restore_backup(**backup, *path);
    return mcp_server::jsonrpc_error(request_id, -32000, "Failed to write JSON structured data to disk: " + wrote.error());
  }

  // For the reply only, since JSON text must be valid UTF-8. The indexing below gets the path's
  // own string, because a lossy copy might no longer name the file.
  const std::string path_text = common::utf8_lossy(path->string());
  // Indexes within the call, so the reply can state the number of chunks. A failure from here on
  // does not bring the backup back.
  auto indexed = ingestion::process_document_inner(path->string(), mcp_tools::tool_db_path(state), nullptr);
  std::string text, response;
  Json value = Json::object();
  if (indexed) {
    text = fmt::format("Successfully indexed structured JSON data '{}' inside vault ({} database chunks generated).",
                       filename, *indexed);
    if (*backup) text += fmt::format(" The previous version was kept as '{}'.", **backup);
    response = fmt::format("Success: Indexed JSON into {} chunks", *indexed);
    value["status"] = "success";
    value["path"] = path_text;
    value["filename"] = filename;
    value["chunks_indexed"] = *indexed;
    // The key is present in every success reply, and is null when no earlier file was set aside.
    value["backup_path"] = *backup ? Json(common::utf8_lossy(**backup)) : Json();
  } else {
    const std::string error = mcp_tools::agent_text(indexed.error());
    text = "Structured data file written to disk but failed database indexing: " + error;
    response = "Error indexing: " + error;
  }
  // The log entry and the change event go out even when indexing failed, because the file on disk
  // is new in both cases; the error reply has to wait until after them.
  emit_mcp_log(state, agent_id, client_ip, "ingest_structured_data", fmt::format("filename='{}'", filename),
               fmt::format("Agent ingested structured data JSON to '{}'", filename), response);
  emit_vault_changed(state, {"files", "graph"}, "ingest_structured_data",
                     fmt::format("Agent ingested structured data '{}'", filename));
  if (!indexed) return mcp_server::mcp_text_error(request_id, text);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(value));
}

// Uses the tool names as exact keys, so they must match the names in the catalogue for calls to
// find their handler.
void add_data_tools(Handlers& handlers) {
  handlers["create_data_file"] = tool_create_data_file;
  handlers["ingest_structured_data"] = tool_ingest_structured_data;
}

}  // namespace mcp_tools
