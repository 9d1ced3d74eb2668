// reindex_file, set_document_provenance and the fact check after a write.
#include <fmt/format.h>

#include "db/facts/grants.hpp"
#include "db/facts/propose.hpp"
#include "db/facts/review.hpp"
#include "db/provenance.hpp"
#include "write_tools_fixture.hpp"

namespace {

using namespace write_tools_test;
using mcp_tools::tool_create_document;
using mcp_tools::tool_reindex_file;
using mcp_tools::tool_set_document_provenance;
using mcp_tools::tool_update_document;
using test_support::write_file;

// A file that was never indexed resolves by its path on disk; once it is deleted, only the index
// still knows it, and a partial name finds it there. The two halves therefore cover both ways a
// name can resolve.
TEST_F(WriteTools, ReindexRebuildsAFileNamedByItsPath) {
  write_file(vault() / "notes/never-indexed.md", "Fresh words about herons.");
  Json reply = call(tool_reindex_file, {{"filename", "notes/never-indexed.md"}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  // Chunks and replies use the canonical path, so the test must build the same form before it can
  // look anything up.
  const std::string path = db::canonical_file_path((vault() / "notes/never-indexed.md").string());
  const auto chunks = chunks_of(path);
  ASSERT_FALSE(chunks.empty());
  // Comparing whole dumps also fails on an unexpected extra field, which separate field checks
  // would let through.
  EXPECT_EQ(structured(reply).dump(),
            Json({{"status", "success"}, {"file_path", path}, {"chunks_indexed", chunks.size()}}).dump());
  EXPECT_EQ(text(reply), fmt::format("Re-indexed '{}' successfully ({} chunks).", path, chunks.size()));
  EXPECT_EQ(cache_rows(), 0u);
  auto log = events->named("mcp-agent-log").at(0);
  // The log and the UI summary repeat the filename as the caller gave it, while the reply text
  // shows the resolved canonical path.
  EXPECT_EQ(log["arguments"], "filename='notes/never-indexed.md'");
  EXPECT_EQ(log["message"], "Agent re-indexed 'notes/never-indexed.md'");
  EXPECT_EQ(log["response"], fmt::format("Success: {} chunks", chunks.size()));
  EXPECT_EQ(events->named("vault-data-changed").at(0)["summary"], "Agent re-indexed 'notes/never-indexed.md'");

  // Indexed, then gone from disk: found by a partial name, refused, chunks kept.
  fs::remove(vault() / "notes/never-indexed.md");
  // Without this, the event left by the successful call would break the emptiness check below.
  events->clear();
  reply = call(tool_reindex_file, {{"filename", "never-indexed"}});
  ASSERT_TRUE(is_tool_error(reply));
  // The path appears twice because the tool's message wraps the extraction error, which names the
  // file itself.
  EXPECT_EQ(text(reply), fmt::format("Failed to re-index '{}': Document extraction failed for {}: File does not "
                                     "exist on disk",
                                     path, path));
  // Extraction has to fail before old chunks are dropped; otherwise a file missing from disk would
  // also vanish from the index.
  EXPECT_EQ(chunks_of(path).size(), chunks.size());
  EXPECT_TRUE(events->named("vault-data-changed").empty());
}

// Three kinds of bad name share one error prefix: a link whose name is inside the vault but whose
// target is not, a path that climbs out with "..", and a name that matches nothing.
TEST_F(WriteTools, ReindexRefusesWhatItCannotResolveOrWhatLiesOutside) {
  fs::create_directories(outside());
  write_file(outside() / "secret.md", "secret");
  fs::create_symlink(outside() / "secret.md", vault() / "alias.md");
  for (const char* name : {"alias.md", "../outside/secret.md", "no-such-file.md"}) {
    // Events are read with at(0), so leftovers from the previous name would be checked in place of
    // this one's.
    events->clear();
    Json reply = call(tool_reindex_file, {{"filename", name}});
    ASSERT_TRUE(is_tool_error(reply)) << name;
    EXPECT_TRUE(text(reply).starts_with(fmt::format("Could not resolve file '{}': ", name))) << text(reply);
    // A refusal is still logged for the agent, but the UI gets no change notice because nothing
    // was written.
    EXPECT_TRUE(events->named("mcp-agent-log").at(0)["response"].get<std::string>().starts_with("Error: "));
    EXPECT_TRUE(events->named("vault-data-changed").empty());
  }
  // Looks under the link's target, where chunks would land if the link had been followed.
  EXPECT_TRUE(chunks_of(outside() / "secret.md").empty());
  // A filename of the wrong type is a JSON-RPC invalid-params error, unlike an unresolvable name,
  // which comes back as a tool error.
  expect_rpc_error(call(tool_reindex_file, {{"filename", 1}}), -32602, "Missing 'filename' parameter");
}

TEST_F(WriteTools, ProvenanceMarkIsReplacedByTheLatestAgent) {
  write_file(vault() / "cv.md", "cv");
  // The value must match exactly: "Derived" fails on case and " derived" on its leading space, as
  // nothing is folded or trimmed. The last two sets each lack one required key.
  for (const Json& arguments :
       {Json{{"filename", "cv.md"}, {"provenance", "Derived"}}, Json{{"filename", "cv.md"}, {"provenance", " derived"}},
        Json{{"filename", "cv.md"}}, Json{{"provenance", "source"}}})
    expect_rpc_error(call(tool_set_document_provenance, arguments), -32602,
                     "Need 'filename' and 'provenance' ('source' or 'derived')");
  // Arguments are validated before logging, so these four calls leave no trace.
  EXPECT_TRUE(events->named("mcp-agent-log").empty());

  Json reply = call(tool_set_document_provenance, {{"filename", "cv.md"}, {"provenance", "derived"}});
  const std::string path = db::canonical_file_path((vault() / "cv.md").string());
  EXPECT_EQ(text(reply), "Marked '" + path + "' as derived.");
  EXPECT_EQ(structured(reply).dump(),
            Json({{"status", "success"}, {"file_path", path}, {"provenance", "derived"}}).dump());
  // The tool is called directly here so that the second mark comes from a different agent than the
  // first.
  auto other = state;
  Json second = mcp_tools::tool_set_document_provenance(other, "agent-b", "127.0.0.1",
                                                         {{"filename", "cv.md"}, {"provenance", "source"}}, 8);
  ASSERT_FALSE(is_tool_error(second));
  auto conn = db_test::open(db_path());
  // Expecting exactly one row shows that the second mark overwrote both the value and set_by; a
  // row per agent would give two.
  EXPECT_EQ(db_test::rows(conn, "SELECT source_file, provenance, set_by FROM document_provenance"),
            std::vector<std::string>{path + "|source|agent-b"});
  // Events were not cleared, so index 0 is still the first agent's call, hence "derived" although
  // the table now says "source".
  EXPECT_EQ(events->named("mcp-agent-log").at(0)["response"], "Success: " + path + " -> derived");
  EXPECT_TRUE(events->named("vault-data-changed").empty());
}

// The same bare reason must reach the structured error, the reply text and the log.
TEST_F(WriteTools, ProvenanceFailureCarriesTheReasonWithoutTheStoragePrefix) {
  Json reply = call(tool_set_document_provenance, {{"filename", "missing.md"}, {"provenance", "source"}});
  ASSERT_TRUE(is_tool_error(reply));
  const std::string reason = structured(reply)["error"];
  EXPECT_EQ(reason, "No indexed file matching 'missing.md' in the vault");
  EXPECT_EQ(text(reply), "Could not set provenance for 'missing.md': " + reason);
  EXPECT_EQ(events->named("mcp-agent-log").at(0)["response"], "Error: " + reason);
  EXPECT_TRUE(events->named("vault-data-changed").empty());
}

// The fact check through its seam: reports with issues tell the UI; storage
// errors are recorded in the result; large or unmarked files are not checked.
class FactCheck : public WriteTools {
 protected:
  // The check is set process-wide and a test's lambda may capture its locals by reference, so it
  // must not outlive the test. An empty function brings back the built-in check.
  void TearDown() override { mcp_tools::set_generated_document_check({}); }
};

TEST_F(FactCheck, IssuesOfTheReportAreCountedAndAnnounced) {
  int calls = 0;
  // The stub fixes the report, so this test covers only what the write tool does with it, not how
  // claims are judged.
  mcp_tools::set_generated_document_check([&](const std::string&, const std::string&, const std::string& text,
                                               const std::vector<std::string>&) -> db::DbResult<std::optional<Json>> {
    ++calls;
    EXPECT_EQ(text, "claims");
    return std::optional<Json>(Json{{"ok", false}, {"summary", {{"errors", 2}, {"warnings", 1}}}});
  });
  Json reply = call(tool_create_document, {{"filename", "gen.md"}, {"content", "claims"}});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(structured(reply)["verification"]["summary"]["errors"], 2);
  auto changed = events->named("vault-data-changed");
  // The check announces itself separately from the write, and its event comes first.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]["tool"], "verify_document_claims");
  EXPECT_EQ(changed[0]["areas"], Json::array({"files"}));
  // Errors and warnings are added up: 2 + 1 gives 3 issues.
  EXPECT_EQ(changed[0]["summary"], "Generated document 'gen.md' has 3 issue(s) against your facts");

  // Replaces the first stub, whose expected text "claims" would not match this update.
  mcp_tools::set_generated_document_check([](const std::string&, const std::string&, const std::string&,
                                              const std::vector<std::string>&) -> db::DbResult<std::optional<Json>> {
    return common::Err(db::DbError::query("facts unavailable"));
  });
  reply = call(tool_update_document, {{"filename", "gen.md"}, {"content", "again"}});
  // A failed check fills verification_error in place of verification, with the error's message
  // unprefixed.
  EXPECT_EQ(structured(reply)["verification_error"], "facts unavailable");
  EXPECT_FALSE(structured(reply).contains("verification"));
}

TEST_F(FactCheck, BuiltInCheckLooksAtDerivedFilesAndCitations) {
  // A citation in a file not marked derived: the not-flagged warning.
  Json reply =
      call(tool_create_document, {{"filename", "cites.md"}, {"content", "Worked there.\n<!-- Facts: employer -->\n"}});
  const Json& report = structured(reply)["verification"];
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["derived"], false);
  EXPECT_EQ(report["summary"]["warnings"], 1);
  EXPECT_EQ(report["issues"].at(0)["type"], "not_flagged_derived");
  EXPECT_EQ(events->named("vault-data-changed").at(0)["summary"],
            "Generated document 'cites.md' has 1 issue(s) against your facts");

  // A plain note is not checked; nor is a derived file over 1,000,000 bytes
  // (blank padding keeps the indexing small).
  reply = call(tool_create_document, {{"filename", "plain.md"}, {"content", "Just notes."}});
  EXPECT_FALSE(structured(reply).contains("verification"));
  // One "x" plus 1,000,000 blanks is 1,000,001 bytes, one over the limit.
  reply = call(tool_create_document,
               {{"filename", "big.md"}, {"content", "x" + std::string(1000000, ' ')}, {"provenance", "derived"}});
  // Confirms that the mark was applied, so the absent report is due to size and not to a missing
  // mark.
  EXPECT_EQ(structured(reply)["provenance"], "derived");
  EXPECT_FALSE(structured(reply).contains("verification"));
  // One "x" plus 999,999 blanks is exactly 1,000,000 bytes, which is still checked: the limit is
  // inclusive.
  reply = call(tool_create_document,
               {{"filename", "edge.md"}, {"content", "x" + std::string(999999, ' ')}, {"provenance", "derived"}});
  EXPECT_TRUE(structured(reply).contains("verification"));
}

TEST_F(FactCheck, WrittenDocumentIsCheckedAgainstTheFactsTheAgentMaySee) {
  // Proposes a fact, confirms it and returns its id for use in citations. EXPECT is used because
  // ASSERT returns without a value, which a lambda returning a string cannot do.
  auto fact_id = [&](const std::string& domain, const std::string& statement) {
    auto r = db::facts::propose_fact(
        db_path(), {{"domain", domain}, {"kind", "role"}, {"statement", statement}, {"sources", {{{"file", "cv.pdf"}}}}},
        "user", std::nullopt);
    EXPECT_TRUE(r.ok());
    const std::string id = (*r)["fact"]["id"];
    EXPECT_TRUE(db::facts::confirm_fact(db_path(), id, Json::object(), "user").ok());
    return id;
  };
  const std::string career = fact_id("career", "Grew revenue 40% in 2021");
  const std::string health = fact_id("health", "Diagnosed in 2019");
  // Grants only the career domain, so the health fact exists and is confirmed but stays out of
  // this agent's reach.
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db_path(), "agent-a", {"career"}).ok());
  // Each citation follows the sentence it supports. The first sentence says 45% where its fact
  // says 40%, while the year 2021 agrees; the second cites the health fact.
  const std::string doc = "Grew revenue 45% in 2021 <!-- facts: " + career + " -->\nHealthy since then <!-- facts: " +
                          health + " -->\n";
  Json reply = call(tool_create_document, {{"filename", "letter.md"}, {"content", doc}, {"provenance", "derived"}});
  const Json& report = structured(reply)["verification"];
  ASSERT_TRUE(report.is_object()) << reply.dump();
  EXPECT_EQ(report["derived"], true);
  std::vector<std::string> types;
  for (const Json& issue : report["issues"]) types.push_back(issue["type"]);
  // The issues follow document order: 45 is not in the cited fact, then the health fact is off
  // limits. The matching 2021 adds no issue.
  EXPECT_EQ(types, (std::vector<std::string>{"unsupported_number", "inaccessible_fact"}));
  // The report may say that a fact is inaccessible but must not reveal its statement; searching
  // the full dump covers every field.
  EXPECT_EQ(report.dump().find("Diagnosed"), std::string::npos);
  EXPECT_EQ(events->named("vault-data-changed").at(0)["summary"],
            "Generated document 'letter.md' has 2 issue(s) against your facts");
}

}  // namespace
