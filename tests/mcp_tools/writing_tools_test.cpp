// create_document, update_document, append_document and delete_document:
// each write is indexed at once, refusals and failures answer as the agent
// server's errors, and writes cannot leave the vault.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>

#include "db/provenance.hpp"
#include "write_tools_fixture.hpp"

namespace {

using namespace write_tools_test;
using mcp_tools::tool_append_document;
using mcp_tools::tool_create_document;
using mcp_tools::tool_delete_document;
using mcp_tools::tool_update_document;
using test_support::read_file;
using test_support::write_file;

// Calls the four document tools on a temporary vault and compares the reply with what is left on
// disk, in the index and in the recorded events. Bad arguments and refused writes come back as
// JSON-RPC errors, a write whose indexing fails is still a success, and deleting an unknown file
// is a tool error. Events pile up over the calls of a test, so a test either clears them before a
// call or reads the last one.
TEST_F(WriteTools, WriteToolFollowedByImmediateReindexing) {
  Json reply = call(tool_create_document, {{"filename", "notes/plan.md"}, {"content", "# Plan\n\nShip the heron."}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  const Json& value = structured(reply);
  // backup_path is absent because no earlier version existed; the update further down, which
  // replaces a file, has it.
  EXPECT_EQ(keys(value),
            (std::vector<std::string>{"status", "path", "filename", "size_bytes", "note", "chunks_indexed"}));
  EXPECT_EQ(value["path"], (vault() / "notes/plan.md").string());
  EXPECT_EQ(value["note"], "Document written and indexed synchronously");
  // The text part of the reply is the structured value itself, printed with an indent of two.
  EXPECT_EQ(text(reply), value.dump(2));

  // Searchable as soon as the reply is there; no cache entry, so the watcher
  // will process it once more.
  auto chunks = chunks_of(vault() / "notes/plan.md");
  // The count in the reply must match the rows really stored, not just be positive.
  ASSERT_EQ(chunks.size(), value["chunks_indexed"].get<std::size_t>());
  ASSERT_FALSE(chunks.empty());
  EXPECT_NE(chunks[0].find("Ship the heron."), std::string::npos);
  EXPECT_EQ(cache_rows(), 0u);

  auto logs = events->named("mcp-agent-log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["tool"], "create_document");
  // The log gives the content's size and not its text: 6 bytes of heading, 2 newlines and 15 bytes
  // of sentence make 23.
  EXPECT_EQ(logs[0]["arguments"], "filename='notes/plan.md', size=23 bytes, overwrite=false");
  EXPECT_EQ(logs[0]["message"], "Agent created document 'notes/plan.md'");
  EXPECT_EQ(logs[0]["response"], fmt::format("Success: notes/plan.md written, {} chunks indexed", chunks.size()));
  auto changed = events->named("vault-data-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["areas"], Json::array({"files", "graph"}));
  EXPECT_EQ(changed[0]["summary"], "Agent created document 'notes/plan.md'");

  // Updating replaces the indexed text; the old version's chunks are gone.
  reply = call(tool_update_document, {{"filename", "notes/plan.md"}, {"content", "Entirely new words."}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  EXPECT_EQ(structured(reply)["note"], "Document updated and re-indexed synchronously");
  EXPECT_EQ(keys(structured(reply)), (std::vector<std::string>{"status", "path", "filename", "size_bytes", "note",
                                                               "backup_path", "chunks_indexed"}));
  chunks = chunks_of(vault() / "notes/plan.md");
  ASSERT_FALSE(chunks.empty());
  // The word stands only in the first version, so one leftover chunk of it would show here.
  for (const auto& chunk : chunks) EXPECT_EQ(chunk.find("heron"), std::string::npos) << chunk;

  // Appending keeps the writer's note and indexes the joined text.
  reply = call(tool_append_document, {{"filename", "notes/plan.md"}, {"content", "Tail."}, {"separator", 5}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  // The separator passed was the number 5, not a string, and the text is joined with a blank line
  // instead.
  EXPECT_EQ(read_file(vault() / "notes/plan.md"), "Entirely new words.\n\nTail.");
  // 19 bytes already there, 2 newlines and 5 new bytes make 26; appended_bytes counts the 5
  // without the separator.
  EXPECT_EQ(structured(reply)["size_bytes"], 26);
  EXPECT_EQ(structured(reply)["appended_bytes"], 5);
  EXPECT_EQ(structured(reply)["note"], "File will be re-indexed automatically by vault watcher");
  // Three calls have been logged by now, so back() picks the append. Its chunk count shows that
  // the joined text was indexed within the call.
  EXPECT_EQ(events->named("mcp-agent-log").back()["response"],
            fmt::format("Success: notes/plan.md appended to, {} chunks indexed",
                        structured(reply)["chunks_indexed"].get<int>()));
  EXPECT_EQ(events->named("vault-data-changed").back()["summary"], "Agent appended to document 'notes/plan.md'");
}

TEST_F(WriteTools, MissingTextArgumentsAreRefusedWithoutAnyEffect) {
  struct Case {
    Handler handler;
    Json arguments;
  };
  // Besides absent arguments the cases cover an empty content, an empty filename, a filename that
  // is a number and arguments that are an array instead of an object. All of them count as
  // missing.
  for (const auto& c : std::vector<Case>{
           {tool_create_document, {{"filename", "a.md"}, {"content", ""}}},
           {tool_create_document, {{"content", "x"}}},
           {tool_create_document, {{"filename", 3}, {"content", "x"}}},
           {tool_update_document, {{"filename", "a.md"}}},
           {tool_append_document, {{"filename", ""}, {"content", "x"}}},
           {tool_append_document, Json::array()},
       }) {
    // -32602 is JSON-RPC's code for invalid params; the message names both arguments whichever one
    // is at fault.
    expect_rpc_error(call(c.handler, c.arguments), -32602, "Missing 'filename' or 'content' parameter");
  }
  EXPECT_TRUE(fs::is_empty(vault()));
  // Not even a log entry is made, unlike the writer's refusals in the next test, which leave one
  // each.
  EXPECT_TRUE(events->named("mcp-agent-log").empty());
  EXPECT_TRUE(events->named("vault-data-changed").empty());
}

TEST_F(WriteTools, WriterRefusalsAreLoggedAndAnsweredAsFailedWrites) {
  // The first case needs this file in place to run into the refusal to overwrite.
  write_file(vault() / "a.md", "old");
  struct Case {
    Handler handler;
    Json arguments;
    std::string error;
    std::string log_message;
  };
  // In the first case overwrite is the string "true", which does not count as the boolean, so the
  // existing file is protected. The others are refused for the extension, for a file that does not
  // exist and for a drive letter.
  for (const auto& c : std::vector<Case>{
           {tool_create_document,
            {{"filename", "a.md"}, {"content", "x"}, {"overwrite", "true"}},
            "Failed to create document: Document extraction failed for a.md: File already exists: a.md. Pass "
            "overwrite: true to replace it, or use update_document.",
            "Failed to create document 'a.md'"},
           {tool_create_document,
            {{"filename", "report.pdf"}, {"content", "x"}},
            "Failed to create document: Document extraction failed for report.pdf: Unsupported extension '.pdf' for "
            "a text document. Supported: md, txt, html, htm, rtf, yaml, yml, xml. For csv/xlsx/json data files, use "
            "create_data_file instead.",
            "Failed to create document 'report.pdf'"},
           {tool_update_document,
            {{"filename", "gone.md"}, {"content", "x"}},
            "Failed to update document: Document extraction failed for gone.md: File not found: gone.md. Use "
            "create_document to create new files.",
            "Failed to update document 'gone.md'"},
           {tool_append_document,
            {{"filename", "C:plan.md"}, {"content", "x"}},
            "Failed to append to document: Document extraction failed for C:plan.md: Absolute paths with drive "
            "letters not allowed",
            "Failed to append to document 'C:plan.md'"},
       }) {
    // Without this the count of one log entry per case would fail from the second case on.
    events->clear();
    expect_rpc_error(call(c.handler, c.arguments), -32000, c.error);
    auto logs = events->named("mcp-agent-log");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["message"], c.log_message);
    // The log drops the tool's own prefix: for a create, "Failed to create document: " is 27
    // characters, so the expected response starts at offset 27 of the error.
    EXPECT_EQ(logs[0]["response"], "Error: " + c.error.substr(c.error.find("Document extraction")));
    // A refused write logs the filename alone, without the size and overwrite fields of a
    // successful create.
    EXPECT_EQ(logs[0]["arguments"], "filename='" + c.arguments["filename"].get<std::string>() + "'");
    EXPECT_TRUE(events->named("vault-data-changed").empty());
  }
  EXPECT_EQ(read_file(vault() / "a.md"), "old");
}

TEST_F(WriteTools, DocumentWriteThroughSymlinkedFolderIsRefused) {
  fs::create_directories(outside());
  write_file(outside() / "kept.md", "outside");
  // Names below linked/ look as if they lie in the vault; only following the link shows that they
  // do not.
  fs::create_directory_symlink(outside(), vault() / "linked");
  for (Handler handler : {tool_create_document, tool_update_document, tool_append_document}) {
    // One name exists behind the link and the other does not. For the new one there is no file to
    // resolve, only its folder.
    for (const char* name : {"linked/kept.md", "linked/new.md"}) {
      // overwrite is set so that create cannot be refused merely because kept.md exists.
      Json reply = call(handler, {{"filename", name}, {"content", "x"}, {"overwrite", true}});
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], -32000);
      const std::string message = reply["error"]["message"];
      // The same ending is required of an update of linked/new.md, so the location must be refused
      // before the absence of the file is reported. Only the ending is compared, as the start
      // differs by tool.
      const bool refused = message.ends_with("file is outside the vault folders; refused");
      EXPECT_TRUE(refused) << message;
    }
  }
  EXPECT_EQ(read_file(outside() / "kept.md"), "outside");
  // One entry means kept.md alone: no new.md and no backup was left in the outside folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
  EXPECT_TRUE(events->named("vault-data-changed").empty());
}

// A file-size limit makes the write fail halfway. With SIGXFSZ ignored, writing past the limit
// returns an error instead of ending the test process.
TEST_F(WriteTools, FailedDocumentWritePutsTheOriginalBack) {
  write_file(vault() / "a.md", "the original text");
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit holds for the whole process, so the old one is kept and put back straight after the
  // call, before any ASSERT could leave the test early.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Copying the old value keeps the hard limit as it was; lowering only the soft one lets the
  // process raise it again without privileges.
  rlimit small = old;
  // 8 bytes stop the 64 new ones, and also the 17 of the original. The limit is still on while the
  // tool recovers, so writing the old text out again would fail as well.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Json reply = call(tool_update_document, {{"filename", "a.md"}, {"content", std::string(64, 'n')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(
      "Failed to update document: Document extraction failed for a.md: Failed to update file: "));
  EXPECT_EQ(read_file(vault() / "a.md"), "the original text");
  // A single entry shows that neither a partial file nor a backup stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault()), fs::directory_iterator()), 1);
}

TEST_F(WriteTools, OverwriteKeepsTheOldVersionBesideTheNewOne) {
  write_file(vault() / "a.md", "old text");
  Json reply = call(tool_create_document, {{"filename", "a.md"}, {"content", "new text"}, {"overwrite", true}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  const Json& value = structured(reply);
  EXPECT_EQ(keys(value), (std::vector<std::string>{"status", "path", "filename", "size_bytes", "note", "backup_path",
                                                   "chunks_indexed"}));
  EXPECT_EQ(value["note"], "Document written and indexed synchronously");
  // The reply gives a path that can be opened as it is, without joining it to the vault.
  const std::string backup = value["backup_path"];
  // Only the start of the name is fixed; what follows the prefix is left open.
  EXPECT_TRUE(fs::path(backup).filename().string().starts_with("a.md.before-overwrite-")) << backup;
  EXPECT_EQ(read_file(backup), "old text");
  EXPECT_EQ(read_file(vault() / "a.md"), "new text");
}

// A provenance nobody knows once stored the document as primary content;
// a document over the call's limit once met the transport's 413 instead.
TEST_F(WriteTools, UnknownProvenanceAndOversizedContentAreRefusedWithWhatIsAccepted) {
  // 2097153 bytes, one more than the accepted 2097152, so the test sits right at the limit.
  const std::string over(2u * 1024 * 1024 + 1, 'x');
  struct Case {
    Handler handler;
    Json arguments;
    std::string message;
  };
  const std::string too_big = fmt::format(
      "'content' is {} bytes; one call takes at most 2097152 bytes (2 MiB). Write the first part with "
      "create_document and add the rest with append_document.",
      over.size());
  // The refusal repeats the value as JSON, so the string appears in quotes and the number 1
  // without them. The size limit is tried on all three writing tools.
  for (const auto& c : std::vector<Case>{
           {tool_create_document,
            {{"filename", "a.md"}, {"content", "x"}, {"provenance", "generated"}},
            "'provenance' must be one of: source, derived (got \"generated\")"},
           {tool_create_document, {{"filename", "a.md"}, {"content", "x"}, {"provenance", 1}},
            "'provenance' must be one of: source, derived (got 1)"},
           {tool_create_document, {{"filename", "a.md"}, {"content", over}}, too_big},
           {tool_update_document, {{"filename", "a.md"}, {"content", over}}, too_big},
           {tool_append_document, {{"filename", "a.md"}, {"content", over}}, too_big},
       }) {
    // These go through call_through_door, not call, and must be refused as invalid params rather
    // than as a failed write, which would be -32000.
    expect_rpc_error(call_through_door(c.handler, c.arguments), -32602, c.message);
  }
  EXPECT_TRUE(fs::is_empty(vault()));
  // Letter case aside, the known words still work: the door hands on the
  // declared spelling.
  Json reply =
      call_through_door(tool_create_document, {{"filename", "cv.md"}, {"content", "Dear"}, {"provenance", "Derived"}});
  EXPECT_EQ(structured(reply)["provenance"], "derived");
}

TEST_F(WriteTools, DerivedProvenanceIsRecordedBeforeIndexingAndChecked) {
  Json reply =
      call(tool_create_document, {{"filename", "cover.md"}, {"content", "Dear team"}, {"provenance", "derived"}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  const Json& value = structured(reply);
  EXPECT_EQ(keys(value), (std::vector<std::string>{"status", "path", "filename", "size_bytes", "note", "provenance",
                                                   "verification", "chunks_indexed"}));
  EXPECT_EQ(value["provenance"], "derived");
  // Asked of the database directly, so the reply cannot merely repeat its argument.
  EXPECT_TRUE(db::is_document_derived(db_path(), (vault() / "cover.md").string()));
  EXPECT_EQ(value["verification"]["derived"], true);
  EXPECT_EQ(value["verification"]["ok"], true);
  EXPECT_EQ(value["verification"]["summary"]["errors"], 0);
  EXPECT_EQ(value["verification"]["summary"]["warnings"], 0);
  auto conn = db_test::open(db_path());
  // The query has no filter and expects exactly one row, so it must run before another derived
  // document is recorded.
  EXPECT_EQ(db_test::rows(conn, "SELECT set_by FROM document_provenance"), std::vector<std::string>{"agent-a"});

  reply = call(tool_create_document, {{"filename", "plain.md"}, {"content", "Notes"}, {"provenance", "source"}});
  // Naming the source provenance explicitly adds nothing to the reply and does not mark the
  // document as derived.
  EXPECT_FALSE(structured(reply).contains("provenance"));
  EXPECT_FALSE(structured(reply).contains("verification"));
  EXPECT_FALSE(db::is_document_derived(db_path(), (vault() / "plain.md").string()));
}

TEST_F(WriteTools, FailedIndexingStillAnswersSuccessAndTellsTheUi) {
  // A database path that cannot be opened: the file is written, its
  // indexing fails.
  fs::create_directories(tmp.dir().path() / "not-a-db");
  // The path is a directory, so no database file can be opened there. Only calls given &broken use
  // it.
  auto broken = state_with((tmp.dir().path() / "not-a-db").string());
  struct Case {
    Handler handler;
    std::string note, response_start;
  };
  // Update and append need an existing file, while a.md must not exist yet for the create to pass
  // without overwrite.
  write_file(vault() / "b.md", "b");
  for (const auto& c : std::vector<Case>{
           {tool_create_document, "Document written to disk but indexing failed", "Written but indexing failed: "},
           {tool_update_document, "Document updated on disk but re-indexing failed",
            "Written but re-indexing failed: "},
           {tool_append_document, "Content appended on disk but re-indexing failed",
            "Appended but re-indexing failed: "},
       }) {
    events->clear();
    // The handler is a plain function pointer, so comparing it tells the create case from the
    // other two.
    const char* name = c.handler == tool_create_document ? "a.md" : "b.md";
    Json reply = call(c.handler, {{"filename", name}, {"content", "text"}}, &broken);
    ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
    const Json& value = structured(reply);
    EXPECT_EQ(value["note"], c.note);
    ASSERT_TRUE(value.contains("indexing_error"));
    // A reply has either the count or the error, so a caller can tell from the fields whether the
    // text is searchable.
    EXPECT_FALSE(value.contains("chunks_indexed"));
    EXPECT_TRUE(value["indexing_error"].get<std::string>().starts_with("Embedding generation failed: Cannot clear "))
        << value["indexing_error"];
    const std::string response = events->named("mcp-agent-log").at(0)["response"];
    EXPECT_TRUE(response.starts_with(c.response_start)) << response;
    // The file did change, so the UI is told even though the index was not brought up to date.
    EXPECT_EQ(events->named("vault-data-changed").size(), 1u);
  }
  EXPECT_EQ(read_file(vault() / "a.md"), "text");
}

TEST_F(WriteTools, DeleteDocumentClearsTheIndexAndOptionallyTheFile) {
  // Both files are made with the tool so that they are in the index, which is where
  // delete_document looks names up.
  ASSERT_FALSE(is_tool_error(call(tool_create_document, {{"filename", "keep.md"}, {"content", "keep me"}})));
  ASSERT_FALSE(is_tool_error(call(tool_create_document, {{"filename", "drop.md"}, {"content", "drop me"}})));
  // Drops the events of the two creates, so that at(0) below is the delete's.
  events->clear();

  // "yes" is not the boolean true, so only the index is cleared and the file stays.
  Json reply = call(tool_delete_document, {{"filename", "keep.md"}, {"remove_from_disk", "yes"}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  const std::string keep = (vault() / "keep.md").string();
  EXPECT_EQ(text(reply), "Deleted '" + keep + "' from index. Index cleared; file left on disk.");
  EXPECT_EQ(structured(reply).dump(),
            Json({{"status", "deleted"}, {"file_path", keep}, {"removed_from_disk", false}}).dump());
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(chunks_of(keep).empty());
  EXPECT_EQ(events->named("mcp-agent-log").at(0)["response"], "Success: removed index for '" + keep + "' (disk=false)");
  // The summary uses the name as the agent gave it, whereas the reply and the log response have
  // the full path.
  EXPECT_EQ(events->named("vault-data-changed").at(0)["summary"], "Agent deleted 'keep.md'");

  reply = call(tool_delete_document, {{"filename", "drop.md"}, {"remove_from_disk", true}});
  EXPECT_TRUE(text(reply).ends_with(" Removed from vault folder."));
  EXPECT_FALSE(fs::exists(vault() / "drop.md"));
  EXPECT_TRUE(chunks_of(vault() / "drop.md").empty());

  events->clear();
  // An unknown name is a tool error, with a result; the empty name at the end is refused as a
  // JSON-RPC error.
  reply = call(tool_delete_document, {{"filename", "nothing-like-it.md"}});
  ASSERT_TRUE(is_tool_error(reply));
  EXPECT_EQ(text(reply), "Could not resolve file 'nothing-like-it.md': No indexed file matching 'nothing-like-it.md' in the vault")
      << text(reply);
  EXPECT_EQ(events->named("mcp-agent-log").at(0)["message"], "Agent deleted document 'nothing-like-it.md'");
  // For a delete that found nothing, the failure is in the response field and not in the message.
  EXPECT_TRUE(events->named("mcp-agent-log").at(0)["response"].get<std::string>().starts_with("Error: "));
  // Nothing was removed, so the UI gets no change event.
  EXPECT_TRUE(events->named("vault-data-changed").empty());

  expect_rpc_error(call(tool_delete_document, {{"filename", ""}}), -32602, "Missing 'filename' parameter");
}

}  // namespace
