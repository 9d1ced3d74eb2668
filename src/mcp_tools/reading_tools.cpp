// Storage failures of fetch_document and summarize_document (an unreadable
// database, a name that matches several files, a chunk of another file) are
// tool errors, so an agent cannot take them for an empty document. A page
// that starts past the last chunk keeps the file's real chunk count, so the
// agent sees where the document ends instead of a file with no chunks.
#include "mcp_tools/reading_tools.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "common/text.hpp"
#include "db/chunk_positions.hpp"
#include "db/chunk_store.hpp"
#include "db/generated_document.hpp"
#include "db/provenance.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using mcp_tools::arg;

// Counted in bytes, not characters, and without the "..." that marks a cut, so a shortened summary
// can be up to 123 bytes long.
constexpr std::size_t kSummaryBytes = 120;

// Both notes end in a newline of their own. The page header adds one more after the note, so a
// blank line separates it from the first chunk whether or not there is a note.
const char* const kDerivedNote =
    "NOTE: this file is flagged DERIVED \u2014 generated from other content, not evidence about the user.\n";
const char* const kLooksGeneratedNote =
    "NOTE: this file LOOKS GENERATED (r\u00e9sum\u00e9/cover-letter style) and isn't flagged derived \u2014 it may be "
    "a tailored copy whose numbers and titles have drifted. Treat it as suspect evidence.\n";

// The structured reply for a page without chunks. It has the paging keys of a full page and an
// empty array, so a client can read the same fields, but it carries no provenance, because there
// is no chunk to take a source file from.
Json short_reply(const std::string& filename, std::int64_t total, std::uint64_t offset, std::uint64_t limit) {
  Json reply = Json::object();
  reply["filename"] = filename;
  reply["total_chunks"] = total;
  reply["offset"] = offset;
  reply["limit"] = limit;
  reply["chunks"] = Json::array();
  return reply;
}

// For the labelled fields of a chunk, where a visible "unknown" is useful. Content is read with an
// empty fallback instead, so the word cannot be mistaken for document text.
std::string chunk_field(const Json& chunk, const char* key) { return mcp_tools::string_or(chunk, key, "unknown"); }

// The chunk's content, trimmed; over 120 bytes it is cut on a character
// boundary and marked "...".
std::string outline_summary(const Json& chunk) {
  const std::string content = mcp_tools::string_or(chunk, "content", "");
  std::string owned(common::trim(content));
  if (owned.size() <= kSummaryBytes) return owned;
  // In UTF-8 every byte of a character after its first has the form 10xxxxxx, which is what the
  // mask tests. If a two-byte character fills bytes 119 and 120, byte 120 is such a byte, so the
  // cut moves back to 119 and the whole character is dropped. Reading owned[120] is in range
  // because the size is over 120 here.
  std::size_t cut = kSummaryBytes;
  while (cut > 0 && (static_cast<unsigned char>(owned[cut]) & 0xC0) == 0x80) --cut;
  return owned.substr(0, cut) + "...";
}

}  // namespace

Json tool_fetch_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                         Json arguments, Json request_id) {
  // A chunk id that is blank after trimming counts as not given, so the call falls back to plain
  // paging by filename.
  std::optional<std::string> around;
  if (auto given = mcp_tools::text_arg(arguments, "around_chunk")) {
    std::string trimmed(common::trim(*given));
    if (!trimmed.empty()) around = std::move(trimmed);
  }
  std::string filename = mcp_tools::text_arg(arguments, "filename").value_or("");
  const std::string db_path = mcp_tools::tool_db_path(state);
  // A filename given by the agent wins; the chunk's own file is looked up only when the id came
  // alone. If that yields no name, filename stays empty and the check below answers with the
  // message about around_chunk.
  if (filename.empty() && around) {
    auto source = db::chunk_source_file(db_path, *around);
    if (source && source->has_value()) filename = **source;
  }
  if (filename.empty())
    return mcp_server::jsonrpc_error(request_id, -32602,
                         around ? "Unknown 'around_chunk': no indexed chunk has that chunk_id (pass 'filename' too, "
                                  "or use a chunk_id from a search result)"
                                : "Missing 'filename' parameter");

  // With both left out the window is just the requested chunk. They have no effect on plain
  // paging.
  const std::uint64_t before = mcp_tools::count_arg(arguments, "before").value_or(0);
  const std::uint64_t after = mcp_tools::count_arg(arguments, "after").value_or(0);
  // Limit and offset are not const: in window mode the values read here are replaced by those of
  // the window, so that everything below can treat both modes alike.
  std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");
  std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);
  std::uint64_t target_index = 0;

  // Both branches leave their error here instead of returning, so that one exit further down can
  // log and report it.
  std::optional<db::DbError> failure;
  std::vector<Json> chunks;
  std::int64_t total = 0;
  if (around) {
    auto window = db::get_chunks_around(db_path, filename, *around, before, after);
    if (!window) {
      failure = window.error();
    } else {
      chunks = std::move(window->chunks);
      total = window->total;
      // From here on offset is the zero-based index of the first chunk in the window, just as it
      // is for a page. The chunk numbers, the header and the reply depend on that.
      offset = window->start;
      target_index = window->position;
      // The size of the window: the chunks before the target, the target itself and the chunks
      // after it. With the target at 5, a window starting at 3 and after = 2, this is 2 + 5 - 3 +
      // 1 = 5. If the window starts at 0 with the target at 1, it is 4, however many chunks before
      // were asked for. Near the end of the file fewer chunks than this may come back.
      limit = after + target_index - offset + 1;
    }
  } else {
    auto page = db::get_document_chunks(db_path, filename, static_cast<std::int64_t>(offset),
                                        static_cast<std::int64_t>(limit));
    if (!page) {
      failure = page.error();
    } else {
      chunks = std::move(page->chunks);
      total = page->total;
    }
  }

  // Captures by reference, so the entry shows limit and offset as the window set them, not as the
  // agent sent them. Each path from here to a return calls it once.
  const auto log = [&](const std::string& response) {
    emit_mcp_log(state, agent_id, client_ip, "fetch_document",
                 fmt::format("filename='{}', limit={}, offset={}, around_chunk={}", filename, limit, offset,
                             common::debug_optional(around)),
                 fmt::format("Agent fetched document chunks for '{}'", filename), response);
  };
  if (failure) {
    const std::string error = mcp_tools::agent_text(*failure);
    log("Error: " + error);
    return mcp_server::mcp_text_error(request_id, "Failed to fetch document: " + error);
  }
  if (chunks.empty()) {
    // A total above zero means that the file exists and the page starts beyond it; a total of zero
    // means that nothing is indexed under that name. Both are successes, but the texts differ so
    // that an agent can correct its offset.
    if (total > 0) {
      log(fmt::format("Returned: 0 of {} chunks (offset {}, limit {})", total, offset, limit));
      return mcp_server::mcp_structured_success(
          request_id,
          fmt::format("Document '{}' has {} chunks; offset {} is past the last one.", filename, total, offset),
          short_reply(filename, total, offset, limit));
    }
    log("Returned: 0 chunks");
    return mcp_server::mcp_structured_success(request_id,
                                  fmt::format("No document chunks found matching filename '{}'.", filename),
                                  short_reply(filename, 0, offset, limit));
  }

  std::string blocks;
  for (std::size_t idx = 0; idx < chunks.size(); ++idx) {
    const Json& chunk = chunks[idx];
    // Compares positions within the file, not within the page: with offset 3 and target 5 the
    // third chunk, idx 2, gets the mark.
    const bool requested = around && offset + idx == target_index;
    if (idx > 0) blocks += "\n\n";
    // Positions are zero-based inside and one-based in the text, so offset 3 and idx 0 read as
    // chunk 4. The structured reply keeps the zero-based offset and target_index.
    blocks += fmt::format("[Chunk {} of {}]{} ID: {}\nSource: {}\nCreated: {}\nContent:\n\"{}\"", offset + idx + 1,
                          total, requested ? " <== requested chunk" : "", chunk_field(chunk, "chunk_id"),
                          chunk_field(chunk, "source_file"), chunk_field(chunk, "created_at"),
                          mcp_tools::string_or(chunk, "content", ""));
  }

  // The provenance checks use the path stored with the first chunk, not the filename argument. It
  // has to be read before the chunks are moved into the reply.
  const std::string first_source = mcp_tools::string_or(chunks.front(), "source_file", "");
  std::string provenance = "source";
  bool likely_generated = false;
  std::string note;
  // A stored derived flag settles the matter, and the guess from the file's path is made only
  // without one. So likely_generated stays false for a derived file, and a chunk without a source
  // file is reported as "source" with no note.
  if (!first_source.empty() && db::is_document_derived(db_path, first_source)) {
    provenance = "derived";
    note = kDerivedNote;
  } else {
    likely_generated = !first_source.empty() && db::looks_generated(first_source);
    if (likely_generated) note = kLooksGeneratedNote;
  }
  const std::string window_note =
      around ? fmt::format(" (around chunk {} = {}, marked below)", target_index + 1, *around) : std::string();
  // The range is inclusive and one-based: offset 3 with 5 chunks reads as 4–8. It uses the number
  // of chunks received, not the limit, so a short last page shows its true end.
  const std::string text = fmt::format("Document '{}' \u2014 showing chunks {}\u2013{} of {}{}\n{}\n", filename,
                                       offset + 1, offset + chunks.size(), total, window_note, note) +
                           blocks;

  Json structured = Json::object();
  structured["filename"] = filename;
  structured["total_chunks"] = total;
  structured["offset"] = offset;
  structured["limit"] = limit;
  structured["provenance"] = provenance;
  structured["likely_generated"] = likely_generated;
  // Taken before the move on the next line, after which the size of chunks can no longer be relied
  // on; the log entry below needs it.
  const std::size_t returned = chunks.size();
  structured["chunks"] = Json(std::move(chunks));
  if (around) {
    // These two keys exist only in window mode, so their absence tells a client that it has a
    // plain page.
    structured["around_chunk"] = *around;
    structured["target_index"] = target_index;
  }
  log(fmt::format("Returned: {} of {} chunks (offset {}, limit {})", returned, total, offset, limit));
  return mcp_server::mcp_structured_success(request_id, text, std::move(structured));
}

Json tool_summarize_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                             Json arguments, Json request_id) {
  const auto filename = mcp_tools::text_arg(arguments, "filename");
  // Unlike fetch_document, this tool has no chunk id to find the file by, so a missing or empty
  // name ends the call at once.
  if (!filename || filename->empty()) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' parameter");
  const std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");
  const std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);

  auto page = db::get_document_chunks(mcp_tools::tool_db_path(state), *filename, static_cast<std::int64_t>(offset),
                                      static_cast<std::int64_t>(limit));
  const auto log = [&](const std::string& response) {
    emit_mcp_log(state, agent_id, client_ip, "summarize_document",
                 fmt::format("filename='{}', limit={}, offset={}", *filename, limit, offset),
                 fmt::format("Agent requested document outline summary for: '{}'", *filename), response);
  };
  // Builds the structured reply for the full page and both empty ones, so the keys are the same in
  // all three. The total is a parameter, not read from page, because page holds no value when the
  // query failed.
  const auto structured = [&](std::int64_t total, std::uint64_t words, Json outline) {
    Json reply = Json::object();
    reply["filename"] = *filename;
    reply["total_chunks"] = total;
    reply["offset"] = offset;
    reply["limit"] = limit;
    reply["total_words"] = words;
    reply["outline"] = std::move(outline);
    return reply;
  };
  // Must come before any use of page->chunks or page->total, since a failed result has neither.
  if (!page) {
    const std::string error = mcp_tools::agent_text(page.error());
    log("Error: " + error);
    return mcp_server::mcp_text_error(request_id, "Failed to summarize document: " + error);
  }
  // Same distinction as in fetch_document: a known total with no chunks is an offset beyond the
  // end, a total of zero is a file without indexed chunks. The outline is an empty array and the
  // word count 0 in both.
  if (page->chunks.empty()) {
    if (page->total > 0) {
      log(fmt::format("Returned: 0 outline points of {} chunks (offset {}, limit {})", page->total, offset, limit));
      return mcp_server::mcp_structured_success(
          request_id,
          fmt::format("Document '{}' has {} chunks; offset {} is past the last one.", *filename, page->total, offset),
          structured(page->total, 0, Json::array()));
    }
    log("Returned: 0 chunks");
    return mcp_server::mcp_structured_success(request_id,
                                  fmt::format("Document '{}' not found or has no chunks in database.", *filename),
                                  structured(0, 0, Json::array()));
  }

  // Covers only the chunks of this page, which is why the text says so; an agent has to add up the
  // pages for the whole document.
  std::uint64_t words = 0;
  Json outline = Json::array();
  std::string lines;
  for (std::size_t idx = 0; idx < page->chunks.size(); ++idx) {
    const Json& chunk = page->chunks[idx];
    // Words are counted in the full content, not in the shortened summary. Content that is missing
    // or not a string adds nothing, and the reference avoids copying the text just to count it.
    if (const Json* content = arg(chunk, "content"); content && content->is_string())
      words += common::split_white_space(content->get_ref<const std::string&>()).size();
    // Numbering runs on across pages: with offset 20 the first point is 21, the same number that
    // fetch_document shows for that chunk.
    const std::uint64_t point = offset + idx + 1;
    std::string summary = outline_summary(chunk);
    if (idx > 0) lines += "\n";
    lines += fmt::format("  - Key Point #{}: \"{}\"", point, summary);
    Json entry = Json::object();
    entry["point_number"] = point;
    // The summary is moved only now because the text line above still needed it.
    entry["summary"] = std::move(summary);
    outline.push_back(std::move(entry));
  }
  const std::size_t returned = page->chunks.size();
  const std::string text = fmt::format(
      "Document Name: {}\nTotal Chunks: {}\nShowing outline points {}\u2013{} of {}\nTotal Approximate Words (this "
      "page): {}\nSummary Outline:\n{}",
      *filename, page->total, offset + 1, offset + returned, page->total, words, lines);
  log(fmt::format("Returned: {} outline points of {} chunks (offset {}, limit {})", returned, page->total, offset,
                  limit));
  return mcp_server::mcp_structured_success(request_id, text, structured(page->total, words, std::move(outline)));
}

Json tool_list_ingested_files(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                              Json arguments, Json request_id) {
  // A query of nothing but spaces becomes empty and lists all files instead of searching for
  // blanks.
  const std::string query(common::trim(mcp_tools::text_arg(arguments, "query").value_or("")));
  const std::string db_path = mcp_tools::tool_db_path(state);
  // The complete list of matches is loaded and then paged in memory, which is how total can count
  // all matches.
  auto files = query.empty() ? db::list_ingested_files(db_path) : db::search_ingested_files(db_path, query);
  std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);
  // A cursor takes precedence over offset: its decoded start replaces whatever offset was passed.
  if (const auto cursor = mcp_tools::text_arg(arguments, "cursor")) {
    // The listing may have failed at this point, in which case an empty list stands in and the
    // failure is reported below. The conditional yields a copy, so files is still whole for the
    // page loop.
    const auto decoded = mcp_server::listing_cursor_start(*cursor, files ? *files : std::vector<Json>());
    if (!decoded)
      return mcp_tools::invalid_argument(
          request_id, fmt::format("'cursor' is not a cursor this tool issued (got '{}'); pass the next_cursor of the "
                                  "previous reply, or leave it out for the first page",
                                  *cursor));
    offset = *decoded;
  }
  // A vault of thousands of files would otherwise come back whole.
  const std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");

  const auto log = [&](const std::string& response) {
    emit_mcp_log(state, agent_id, client_ip, "list_ingested_files",
                 fmt::format("query='{}', offset={}, limit={}", query, offset, limit),
                 "Agent requested vault file inventory", response);
  };
  if (!files) {
    const std::string error = mcp_tools::agent_text(files.error());
    log("Error: " + error);
    return mcp_server::mcp_text_error(request_id, "Failed to list ingested files: " + error);
  }
  // Taken after the error check, since files holds a list only from here on.
  const std::uint64_t total = files->size();
  Json page = Json::array();
  // Entries are moved out of files, so from here on they must be read through page. An offset at
  // or past the end skips the loop, and the size test caps the page at limit.
  for (std::uint64_t idx = offset; idx < total && page.size() < limit; ++idx)
    page.push_back(std::move((*files)[idx]));
  const std::uint64_t returned = page.size();
  Json next_cursor = nullptr;
  // Stays null on the last page: offset 40 with 5 files returned of 45 gives 45 < 45, so no
  // cursor. Otherwise the cursor is made from the last file shown, which must happen before page
  // is moved into the reply. If files remain but none was returned, it points to the same offset
  // again.
  if (offset + returned < total)
    next_cursor = returned ? mcp_server::listing_cursor(page.back()) : mcp_server::page_cursor(offset);

  std::string text;
  if (returned == 0) {
    text = query.empty() ? std::string("No files are currently indexed in the vault.")
                         : fmt::format("No indexed files match '{}'.", query);
  } else {
    text = query.empty() ? fmt::format("Indexed vault files ({} shown of {}):", returned, total)
                         : fmt::format("Indexed vault files matching '{}' ({} shown of {}):", query, returned, total);
    text += "\n\n";
    for (std::size_t idx = 0; idx < page.size(); ++idx) {
      const Json& file = page[idx];
      const char* flag = "";
      // The derived flag comes first, so a file carrying both marks shows only DERIVED.
      // likely_generated counts only when it is a real boolean true; a missing or differently
      // typed value gives no mark.
      if (mcp_tools::string_or(file, "provenance", "") == "derived")
        flag = " | DERIVED (generated \u2014 not evidence)";
      else if (const Json* generated = arg(file, "likely_generated"); generated && generated->is_boolean() &&
                                                                       generated->get<bool>())
        flag = " | LIKELY GENERATED (looks like a r\u00e9sum\u00e9/cover letter and isn't flagged derived \u2014 may be a "
               "tailored copy)";
      if (idx > 0) text += "\n\n";
      // The number in brackets counts within the page and starts again at 1 on the next one,
      // unlike the chunk and point numbers of the other two tools.
      text += fmt::format("[{}] {}\n  Chunks: {} | Last indexed: {}{}", idx + 1, mcp_tools::string_or(file, "path", "unknown"),
                          mcp_tools::int64_or_zero(arg(file, "chunks_count")),
                          mcp_tools::string_or(file, "added_at", "unknown"), flag);
    }
    text += mcp_tools::paging_footer(offset, returned, total);
  }
  log(fmt::format("Returned: {} of {} indexed files", returned, total));
  Json structured = Json::object();
  structured["count"] = returned;
  structured["files"] = std::move(page);
  structured = mcp_server::with_paging(std::move(structured), total, returned, offset, limit);
  // Set after with_paging has added its fields, so this value is the one the reply carries under
  // that key.
  structured["next_cursor"] = std::move(next_cursor);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(structured));
}

// Replaces any handler already registered under these names, so each name should belong to one
// group of tools.
void add_reading_tools(Handlers& handlers) {
  handlers["fetch_document"] = tool_fetch_document;
  handlers["summarize_document"] = tool_summarize_document;
  handlers["list_ingested_files"] = tool_list_ingested_files;
}

}  // namespace mcp_tools
