// create_document, update_document, append_document and delete_document.
//
// The write path of the three writing tools, in order: arguments (-32602
// when filename or content is not a non-empty string, the content is over
// 2 MiB or create's provenance is not "source" or "derived") -> the vault writer
// (its refusal: logged, then -32000) -> create only: the "derived" mark ->
// the file's chunks rebuilt at once (force_reindex_file) -> the fact check
// -> chunks_indexed or indexing_error and the note -> log and
// "vault-data-changed" (also after a failed indexing) -> the result as
// indented JSON text. A failed indexing never fails the call: the file is
// written and the watcher will process it again.
#include <fmt/format.h>

#include <optional>

#include "db/provenance.hpp"
#include "db/purge.hpp"
#include "db/source_matching.hpp"
#include "ingestion/force_reindex.hpp"
#include "ingestion/writers/document_writer.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_support.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/write_tools.hpp"

namespace mcp_tools {
namespace {

using common::Json;

// What one writing call may carry: the message holding it stays well within
// what the transport reads (mcp_server::kMaxMessageBody), so an oversized
// document is refused here, with the limit named, and not by the transport.
constexpr std::size_t kMaxDocumentBytes = 2u * 1024 * 1024;
// JSON may write a byte as six ("\u0001"); the message around it is small.
static_assert(mcp_server::kMaxMessageBody >= 6 * kMaxDocumentBytes + 65536);

// What differs between the three writing tools.
struct WriteTool {
  // Also the source name of the vault event, so log and UI see the same name.
  const char* name;
  // The templates of this struct are formatted through fmt::runtime, so the compiler does not
  // check them; one with more placeholders than its call supplies throws when it is used. This one
  // takes the filename.
  const char* log_failure;    // "Failed to create document '{}'"
  // Takes the error text, not the filename, and becomes the message of the -32000 reply.
  const char* error_message;  // "Failed to create document: {}"
  const char* message;        // log message and event summary
  const char* success_note;   // nullptr: the writer's note stays
  // Replaces the note in the result for all three tools when indexing fails, append included.
  const char* failure_note;
  // Takes the filename first and the chunk count second.
  const char* success_response;
  // Takes the indexing error only.
  const char* failure_response;
};

// run_write recognises the create tool by the address of this object, so a copy of it would lose
// the provenance step.
constexpr WriteTool kCreate{"create_document",
                            "Failed to create document '{}'",
                            "Failed to create document: {}",
                            "Agent created document '{}'",
                            "Document written and indexed synchronously",
                            "Document written to disk but indexing failed",
                            "Success: {} written, {} chunks indexed",
                            "Written but indexing failed: {}"};
constexpr WriteTool kUpdate{"update_document",
                            "Failed to update document '{}'",
                            "Failed to update document: {}",
                            "Agent updated document '{}'",
                            "Document updated and re-indexed synchronously",
                            "Document updated on disk but re-indexing failed",
                            "Success: {} updated, {} chunks indexed",
                            "Written but re-indexing failed: {}"};
// The missing success note leaves the result's note as the append writer set it, once indexing has
// succeeded.
constexpr WriteTool kAppend{"append_document",
                            "Failed to append to document '{}'",
                            "Failed to append to document: {}",
                            "Agent appended to document '{}'",
                            nullptr,
                            "Content appended on disk but re-indexing failed",
                            "Success: {} appended to, {} chunks indexed",
                            "Appended but re-indexing failed: {}"};

using Writer = std::function<ingestion::WriteResult(const std::string& vault)>;

// Runs everything after the argument checks. The writer is the only step that differs in code
// between the tools; the rest follows from the texts in the tool record. Only a refusal by the
// writer ends the call early; later failures become fields of a successful reply. arguments_text
// goes to the log once the write has succeeded, while a refused write logs the filename alone.
Json run_write(const WriteTool& tool, const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
               const Json& arguments, const Json& request_id, const std::string& arguments_text, const Writer& writer) {
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const std::string db_path = mcp_tools::tool_db_path(state);
  const std::string vault = mcp_tools::tool_vault_path(state);

  // Marking, indexing and the vault event all come after this, so a refused write returns without
  // any of them.
  auto written = writer(vault);
  if (!written) {
    const std::string error = mcp_tools::agent_text(written.error());
    emit_mcp_log(state, agent_id, client_ip, tool.name, fmt::format("filename='{}'", filename),
                 fmt::format(fmt::runtime(tool.log_failure), filename), "Error: " + error);
    return mcp_server::jsonrpc_error(request_id, -32000, fmt::format(fmt::runtime(tool.error_message), error));
  }
  Json result = std::move(*written);
  // The later steps work on the path the writer reports, not on the filename the agent sent; the
  // filename serves the messages and the log.
  const std::string path = mcp_tools::string_or(result, "path", "");

  // An absent provenance compares unequal to the text, so it needs no test of its own. The mark
  // has to be set before the fact check further down, which looks at whether the file is marked
  // derived. If marking fails, the error is put in the result and the call goes on.
  if (&tool == &kCreate && mcp_tools::text_arg(arguments, "provenance") == "derived") {
    if (auto marked = db::set_document_provenance(db_path, path, "derived", agent_id))
      result["provenance"] = "derived";
    else
      result["provenance_error"] = mcp_tools::agent_text(marked.error());
  }

  // Runs on the calling thread, so the reply can state the chunk count. The outcome is looked at
  // only after the fact check, which therefore runs even when indexing failed.
  auto indexed = ingestion::force_reindex_file(path, db_path);
  verify_generated_after_write(state, agent_id, path, filename, result);

  std::string response;
  if (indexed) {
    result["chunks_indexed"] = *indexed;
    if (tool.success_note) result["note"] = tool.success_note;
    response = fmt::format(fmt::runtime(tool.success_response), filename, *indexed);
  } else {
    const std::string error = mcp_tools::agent_text(indexed.error());
    result["indexing_error"] = error;
    result["note"] = tool.failure_note;
    response = fmt::format(fmt::runtime(tool.failure_response), error);
  }

  const std::string message = fmt::format(fmt::runtime(tool.message), filename);
  // The full response goes to the log, so a written file whose indexing failed can be told there
  // from one that was indexed.
  emit_mcp_log(state, agent_id, client_ip, tool.name, arguments_text, message, response);
  emit_vault_changed(state, {"files", "graph"}, tool.name, message);
  // The text is made in a statement of its own because result is moved in the next one; as two
  // arguments of one call, their order of evaluation would be unspecified and the dump could meet
  // an emptied value.
  std::string text = mcp_tools::dump_indented(result);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(result));
}

// Returns the finished refusal, or nothing when the arguments may be used. Beyond missing texts it
// refuses control characters in the filename and content over the size limit. The content is not
// checked for control characters, since line breaks belong in a document.
std::optional<Json> missing_text(const Json& arguments, const Json& request_id) {
  const bool usable = !mcp_tools::text_arg(arguments, "filename").value_or("").empty() &&
                      !mcp_tools::text_arg(arguments, "content").value_or("").empty();
  if (!usable) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' or 'content' parameter");
  if (auto refusal = mcp_tools::control_character(arguments, "filename"))
    return mcp_tools::invalid_argument(request_id, *refusal);
  // The dereference relies on the check above, which has already turned away absent content. The
  // size is in bytes, so "é" counts as two in UTF-8; 2,097,152 bytes pass and one more is refused.
  // For append, the limit holds for the piece sent, not for the file it joins.
  const std::size_t size = mcp_tools::text_arg(arguments, "content")->size();
  if (size > kMaxDocumentBytes)
    return mcp_server::jsonrpc_error(
        request_id, -32602,
        fmt::format("'content' is {} bytes; one call takes at most {} bytes (2 MiB). Write the first part with "
                    "create_document and add the rest with append_document.",
                    size, kMaxDocumentBytes));
  return std::nullopt;
}

}  // namespace

Json tool_create_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                          Json arguments, Json request_id) {
  // Has to come before the reads below: their fallback to an empty text would otherwise let a
  // missing filename or content reach the writer.
  if (auto refused = missing_text(arguments, request_id)) return *refused;
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const std::string content = mcp_tools::text_arg(arguments, "content").value_or("");
  const bool overwrite = mcp_tools::flag_arg(arguments, "overwrite");
  // The log text gives the size of the content and not the content itself. The writer captures the
  // local texts by reference, which holds because run_write calls it before returning and does not
  // keep it.
  return run_write(
      kCreate, state, agent_id, client_ip, arguments, request_id,
      fmt::format("filename='{}', size={} bytes, overwrite={}", filename, content.size(), overwrite),
      [&](const std::string& vault) { return ingestion::create_document(vault, filename, content, overwrite); });
}

// Differs from create in its tool record and its writer, and passes no overwrite choice. run_write
// acts on provenance for the create tool alone, so this handler sets no mark.
Json tool_update_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                          Json arguments, Json request_id) {
  if (auto refused = missing_text(arguments, request_id)) return *refused;
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const std::string content = mcp_tools::text_arg(arguments, "content").value_or("");
  return run_write(kUpdate, state, agent_id, client_ip, arguments, request_id,
                   fmt::format("filename='{}', size={} bytes", filename, content.size()),
                   [&](const std::string& vault) { return ingestion::update_document(vault, filename, content); });
}

Json tool_append_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                          Json arguments, Json request_id) {
  if (auto refused = missing_text(arguments, request_id)) return *refused;
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const std::string content = mcp_tools::text_arg(arguments, "content").value_or("");
  // Kept optional and not defaulted to an empty text, so the writer can tell a separator that was
  // not given from one that is empty.
  const std::optional<std::string> separator = mcp_tools::text_arg(arguments, "separator");
  return run_write(
      kAppend, state, agent_id, client_ip, arguments, request_id,
      fmt::format("filename='{}', appended={} bytes", filename, content.size()),
      [&](const std::string& vault) { return ingestion::append_document(vault, filename, content, separator); });
}

// Does not go through run_write, as there is nothing to index or check afterwards. Once the
// filename is present, each outcome fills both reply and response and then meets at one log call.
// Failures here are tool errors the agent reads as text, where the writing tools answer with a
// JSON-RPC error.
Json tool_delete_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                          Json arguments, Json request_id) {
  const std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  if (filename.empty()) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' parameter");
  const bool remove_from_disk = mcp_tools::flag_arg(arguments, "remove_from_disk");
  const std::string db_path = mcp_tools::tool_db_path(state);

  // Each of the three branches below assigns it, so the dereference at the end has a value; a new
  // branch must do the same.
  std::optional<Json> reply;
  std::string response;
  bool deleted_ok = false;
  // The name is resolved against the vault before anything is removed, and the deletion then uses
  // the resolved path. If resolving fails, nothing is deleted and the error can name only the
  // filename as sent.
  auto resolved = db::resolve_vault_file_path_contained(db_path, mcp_tools::tool_vault_path(state), filename);
  if (!resolved) {
    const std::string error = mcp_tools::agent_text(resolved.error());
    response = "Error: " + error;
    reply = mcp_server::mcp_text_error(request_id, fmt::format("Could not resolve file '{}': {}", filename, error));
  } else if (auto deleted = db::delete_indexed_document(db_path, *resolved, remove_from_disk); !deleted) {
    const std::string error = mcp_tools::agent_text(deleted.error());
    response = "Error: " + error;
    reply = mcp_server::mcp_text_error(request_id, fmt::format("Failed to delete '{}': {}", *resolved, error));
  } else {
    // Lets the vault event go out for a completed deletion only; a failed one is logged but does
    // not tell the UI of a change.
    deleted_ok = true;
    response = fmt::format("Success: removed index for '{}' (disk={})", *resolved, remove_from_disk);
    Json value = Json::object();
    value["status"] = "deleted";
    value["file_path"] = *resolved;
    // Repeats the flag the agent sent, so false tells it that only the index entry was asked to
    // go.
    value["removed_from_disk"] = remove_from_disk;
    reply = mcp_server::mcp_structured_success(
        request_id,
        fmt::format("Deleted '{}' from index.{}", *resolved,
                    remove_from_disk ? " Removed from vault folder." : " Index cleared; file left on disk."),
        std::move(value));
  }

  // Logged for success and failure alike; the response text, starting with "Success:" or "Error:",
  // tells which it was.
  emit_mcp_log(state, agent_id, client_ip, "delete_document",
               fmt::format("filename='{}', remove_from_disk={}", filename, remove_from_disk),
               fmt::format("Agent deleted document '{}'", filename), response);
  if (deleted_ok)
    emit_vault_changed(state, {"files", "graph"}, "delete_document", fmt::format("Agent deleted '{}'", filename));
  return *reply;
}

// Assigning by key replaces an earlier handler of the same name. The first three keys equal the
// names in the tool records, which keeps log entries and events in step with the tool that was
// called.
void add_writing_tools(Handlers& handlers) {
  handlers["create_document"] = tool_create_document;
  handlers["update_document"] = tool_update_document;
  handlers["append_document"] = tool_append_document;
  handlers["delete_document"] = tool_delete_document;
}

}  // namespace mcp_tools
