// The fact tools through the real client: refusal, access request, grant,
// proposal, the user's confirmation and both read forms; the document check
// on missing, stale and correct citations; batches with refused items; the
// vault reader's limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "db/access_requests/requests.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/propose.hpp"
#include "db/facts/review.hpp"
#include "db/provenance.hpp"
#include "sdk_work_tools_fixture.hpp"

namespace {

using common::Json;
using work_tools_test::SdkWorkTools;

// The tests copy or send this proposal as it stands: the batch test swaps its domain and
// statement, and the document tests seed their confirmed fact from it. The sources go through
// Json::array because a braced list of string-keyed pairs would be read as an object.
const Json kEmployer = {{"domain", "work"},
                        {"kind", "employer"},
                        {"statement", "Worked at Acme Robotics from 2019 to 2023"},
                        {"fields", {{"employer", "Acme Robotics"}, {"start", "2019"}, {"end", "2023"}}},
                        {"sources", Json::array({{{"file", "notes/cv-source.md"}}})}};

// A failed listing is recorded as a test failure and gives an empty list, so callers can loop over
// the result without checking it. It has to be EXPECT here: gtest's ASSERT macros return without a
// value and do not compile in a function that returns one.
std::vector<Json> pending_requests(const std::string& db) {
  auto pending = db::access_requests::list_pending(db);
  EXPECT_TRUE(pending.ok());
  return pending.ok() ? *pending : std::vector<Json>{};
}

// The steps build on each other in one database, so their order matters: the denial needs the
// missing grant, the proposal needs the grant, and the confirmed status in the last reads needs
// the confirmation in between.
TEST_F(SdkWorkTools, AFactIsDeniedRequestedGrantedProposedConfirmedAndRead) {
  const std::string token = connect("fact-agent");

  // Both calls run before any grant. propose_fact names the domain "work" and get_facts names
  // none, which is why the two denials differ: one speaks of the 'work' fact domain, the other of
  // any fact domain.
  Json denied = run_calls(token, Json::array({call("propose_fact", kEmployer), call("get_facts")}));
  const std::string work_denial =
      "Access denied: claimed agent 'fact-agent' lacks access to the 'work' fact domain; ask the user to grant it "
      "under Agents -> Access -> Fact domains.";
  EXPECT_EQ(denied[0]["isError"], true);
  // The text carries the tool name as a prefix, while the structured error and the log entry hold
  // the bare denial.
  EXPECT_EQ(text_of(denied[0]), "propose_fact failed: " + work_denial);
  EXPECT_EQ(denied[0]["structuredContent"]["error"], work_denial);
  EXPECT_EQ(denied[1]["structuredContent"]["error"],
            "Access denied: claimed agent 'fact-agent' lacks access to any fact domain; ask the user to grant it "
            "under Agents -> Access -> Fact domains.");
  EXPECT_EQ(log_responses("propose_fact"), std::vector<std::string>{work_denial});
  EXPECT_TRUE(vault_changes("propose_fact").empty()) << "a refused proposal changed nothing";

  const auto requests = pending_requests(db());
  // The empty target is the request left by get_facts, which asked for no particular domain;
  // "work" comes from propose_fact. A request without a target would show up as "?", so it can't
  // pass for the empty one. A set hides repeats, so this checks which targets were asked for, not
  // how often.
  std::set<std::string> targets;
  for (const auto& r : requests)
    if (r.value("kind", "") == "fact_domain" && r.value("agent_id", "") == "fact-agent")
      targets.insert(r.value("target", "?"));
  EXPECT_EQ(targets, (std::set<std::string>{"", "work"})) << Json(requests).dump();

  // The grant is written straight to the database, and the token from before it is used again
  // afterwards: access follows the stored grant and needs no new connection.
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "fact-agent", {"work"}).ok());
  // The same proposal goes out twice in one batch: the first call stores the fact and the second
  // must find it, so the order of the two results counts.
  Json proposed = run_calls(token, Json::array({call("propose_fact", kEmployer), call("propose_fact", kEmployer)}));
  ASSERT_FALSE(proposed[0].contains("isError")) << proposed[0].dump();
  // This is a reference into `proposed`, and its id is still needed for the confirmation and the
  // compact read below, so `proposed` must stay alive and unchanged until then.
  const Json& fact = proposed[0]["structuredContent"]["fact"];
  EXPECT_EQ(proposed[0]["structuredContent"]["status"], "proposed");
  // Two different statuses: "proposed" is the outcome of the call, "inferred" the state of the
  // fact itself, which lasts until the user confirms it.
  EXPECT_EQ(fact["status"], "inferred");
  EXPECT_EQ(proposed[1]["structuredContent"]["status"], "duplicate");
  EXPECT_EQ(proposed[1]["structuredContent"]["fact"]["id"], fact["id"]);
  // The text is the structured value, indented, so both carry the same data.
  EXPECT_EQ(text_of(proposed[0]), proposed[0]["structuredContent"].dump(2));
  EXPECT_EQ(log_responses("propose_fact").back(), "Success: duplicate");
  const auto changes = vault_changes("propose_fact");
  // One event for each of the two accepted calls and none for the earlier denial. ASSERT stops the
  // test here, before an index into a shorter list.
  ASSERT_EQ(changes.size(), 2u) << "a duplicate proposal also asks the user to review";
  EXPECT_EQ(changes[0]["summary"], "An agent proposed facts for your review (Facts page)");
  EXPECT_EQ(changes[0]["areas"], Json::array({"facts", "graph"}));

  // The user's confirmation has no tool call in this test; it is made in the database under the
  // name "user". Without it the full read below would not show "user_confirmed".
  ASSERT_TRUE(db::facts::confirm_fact(db(), fact["id"], Json::object(), "user").ok());
  // Three ways to give the format: an explicit null, which yields the full form, the exact word
  // together with a domain, and the word in another letter case.
  Json read = run_calls(token, Json::array({call("get_facts", {{"format", nullptr}}),
                                            call("get_facts", {{"format", "compact"}, {"domain", "work"}}),
                                            call("get_facts", {{"format", "Compact"}})}));
  const Json& full = read[0]["structuredContent"];
  EXPECT_EQ(full["format"], "full");
  // The total is 1 although the proposal was accepted twice: the duplicate added no second fact.
  EXPECT_EQ(full["total"], 1);
  EXPECT_EQ(full["accessible_domains"], Json::array({"work"}));
  EXPECT_EQ(full["facts"][0]["status"], "user_confirmed");
  EXPECT_EQ(full["facts"][0]["fields"]["employer"], "Acme Robotics");
  const Json& compact = read[1]["structuredContent"];
  EXPECT_EQ(compact["format"], "compact");
  EXPECT_EQ(compact["facts"][0]["id"], fact["id"]);
  // The compact form keeps the id, so an agent can still cite the fact, but leaves out its
  // structured fields.
  EXPECT_FALSE(compact["facts"][0].contains("fields"));
  // One rule set: the choice the door lets through in another letter case
  // is the handler's too, and reaches it in its own spelling.
  EXPECT_EQ(read[2]["structuredContent"]["format"], "compact") << read[2].dump();
  // The page it read is the one the catalogue declares as the default.
  EXPECT_EQ(events_->named("mcp-agent-log").back()["arguments"], R"({"format":"compact","limit":50,"offset":0})");
}

// Only "work" is granted, and its item stands between refused ones, which shows that a refusal
// neither stops the items after it nor undoes the batch.
TEST_F(SdkWorkTools, ABatchAsksOnceForEachRefusedDomainAndStillSucceeds) {
  const std::string token = connect("batch-agent");
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "batch-agent", {"work"}).ok());
  // Each item is a copy of kEmployer with the same fields and source, so the items differ in
  // domain and statement alone.
  auto item = [](const char* domain, const char* statement) {
    Json proposal = kEmployer;
    proposal["domain"] = domain;
    proposal["statement"] = statement;
    return proposal;
  };
  // Three calls: a mixed batch, an object where a list belongs, since the braces around "domain"
  // make an object, and an empty list. The second and third fail at different points, as the
  // checks on the log show.
  Json out = run_calls(token, Json::array({call("propose_facts", {{"facts", Json::array({item("health", "Runs 10 km"),
                                                                                          item("work", "Leads a team of 4"),
                                                                                          item("health", "Swims"),
                                                                                          item("education", "BSc 2018")})}}),
                                           call("propose_facts", {{"facts", {{"domain", "work"}}}}),
                                           call("propose_facts", {{"facts", Json::array()}})}));
  ASSERT_FALSE(out[0].contains("isError")) << out[0].dump();
  // Results stand in the order of the items sent, so results[i] answers item i; items 0 and 2 are
  // both "health" and each gets its own refusal.
  const Json& results = out[0]["structuredContent"]["results"];
  EXPECT_EQ(results[1]["status"], "proposed");
  for (int i : {0, 2})
    EXPECT_EQ(results[i]["error"],
              "Access denied: claimed agent 'batch-agent' lacks access to the 'health' fact domain; ask the user to "
              "grant it under Agents -> Access -> Fact domains.");
  EXPECT_NE(results[3]["error"].get<std::string>().find("the 'education' fact domain"), std::string::npos);

  // A vector and not a set, so a second request for "health" would show: three refused items must
  // leave exactly two requests. Sorting takes the order of the listing out of the comparison.
  std::vector<std::string> targets;
  for (const auto& r : pending_requests(db()))
    if (r.value("agent_id", "") == "batch-agent") targets.push_back(r.value("target", "?"));
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"education", "health"}));

  // A value of another form is refused at the door, before the tool runs.
  // The client speaks 2025-11-25: a refusal is a failed tool result.
  EXPECT_EQ(out[1].value("isError", false), true) << out[1].dump();
  EXPECT_NE(out[1]["content"][0].value("text", "").find(
                "'facts' must be an array of objects of at most 50 items (got {\"domain\":\"work\"})"),
            std::string::npos)
      << out[1].dump();
  EXPECT_EQ(out[2]["structuredContent"]["error"], "'facts' must be a non-empty array");
  // Two entries for three calls, since the object refused at the door never reached the tool. "4
  // facts" counts the items sent, not the one that was stored.
  std::vector<std::string> summaries;
  for (const auto& entry : events_->named("mcp-agent-log"))
    if (entry["tool"] == "propose_facts") summaries.push_back(entry["arguments"]);
  EXPECT_EQ(summaries, (std::vector<std::string>{"4 facts", "0 facts"}));
  // Index 1 is the third call, because the second left no entry. The log puts "Error: " before the
  // message that the structured error carries alone.
  EXPECT_EQ(log_responses("propose_facts")[1], "Error: 'facts' must be a non-empty array");
}

// The helpers put the fact, the files and their provenance in place directly, so a test's tool
// calls are left to the check itself.
class SdkDocumentCheck : public SdkWorkTools {
 protected:
  // A confirmed fact in "work" whose stored version is 2, so a citation of
  // version 1 is stale.
  std::string confirmed_fact_at_v2() {
    auto proposed = db::facts::propose_fact(db(), kEmployer, "seed", std::nullopt);
    EXPECT_TRUE(proposed.ok());
    const std::string id = (*proposed)["fact"]["id"];
    // The edit gives the fact its second version, so that "@v1" names an outdated one. The version
    // is read after the confirmation, so the 2 asserted below is the one the documents are checked
    // against.
    EXPECT_TRUE(db::facts::edit_fact(db(), id, {{"statement", "Worked at Acme Robotics between 2019 and 2023"}}).ok());
    auto confirmed = db::facts::confirm_fact(db(), id, Json::object(), "user");
    EXPECT_TRUE(confirmed.ok());
    EXPECT_EQ((*confirmed)["fact"]["version"], 2);
    return id;
  }
  // With `derived` false the file lies in the vault but gets no provenance, which the check
  // reports as "not_flagged_derived". A failed ASSERT in here leaves only this helper; the calling
  // test goes on.
  void write_document(const std::string& name, const std::string& text, bool derived) {
    test_support::write_file(vault_.dir().path() / name, text);
    if (derived) {
      ASSERT_TRUE(db::set_document_provenance(db(), vault_.dir().str(name), "derived", "test").ok());
    }
  }
};

TEST_F(SdkDocumentCheck, MissingStaleAndCorrectCitationsAreTold) {
  const std::string token = connect("doc-agent");
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "doc-agent", {"work"}).ok());
  const std::string id = confirmed_fact_at_v2();
  // The wording is that of kEmployer, while the edited fact says "between 2019 and 2023".
  // correct.md passes all the same, so a citation of the current version does not need the fact's
  // exact words.
  const std::string line = "Worked at Acme Robotics from 2019 to 2023 building robots";
  // The four documents share this line and differ only in the citation or the provenance, so each
  // expected issue has a single cause.
  write_document("missing.md", line + " <!-- facts: fact-00000000-dead -->\n", true);
  write_document("stale.md", line + " <!-- facts: " + id + "@v1 -->\n", true);
  write_document("correct.md", line + " <!-- facts: " + id + "@v2 -->\n", true);
  write_document("source.md", line + " <!-- facts: " + id + "@v2 -->\n", false);

  Json out = run_calls(token, Json::array({call("verify_document_claims", {{"filename", "missing.md"}}),
                                           call("verify_document_claims", {{"filename", "stale.md"}}),
                                           call("verify_document_claims", {{"filename", "  correct.md  "}}),
                                           call("verify_document_claims", {{"filename", "source.md"}}),
                                           call("verify_document_claims", Json::object())}));
  // The types are compared as whole lists, so an extra issue fails the test just as a missing one
  // does.
  auto issue_types = [](const Json& result) {
    std::vector<std::string> types;
    for (const auto& issue : result["structuredContent"]["issues"]) types.push_back(issue["type"]);
    return types;
  };
  EXPECT_EQ(issue_types(out[0]), std::vector<std::string>{"missing_fact"});
  EXPECT_EQ(out[0]["structuredContent"]["ok"], false);
  EXPECT_EQ(issue_types(out[1]), std::vector<std::string>{"stale_citation"});
  EXPECT_EQ(out[1]["structuredContent"]["facts"][0]["stale"], true);
  EXPECT_EQ(out[2]["structuredContent"]["ok"], true) << out[2].dump();
  EXPECT_TRUE(issue_types(out[2]).empty());
  // The call sent the name with spaces around it; the reply gives the full path without them.
  EXPECT_EQ(out[2]["structuredContent"]["file"], vault_.dir().str("correct.md"));
  EXPECT_EQ(issue_types(out[3]), std::vector<std::string>{"not_flagged_derived"});
  EXPECT_EQ(out[4]["structuredContent"]["error"], "'filename' is required");
  // A missing filename is logged as an empty one; the entry is the last because that call closed
  // the batch.
  EXPECT_EQ(events_->named("mcp-agent-log").back()["arguments"], "filename=''");
  // The check only reads, so even the runs that found issues announce no change to the vault.
  EXPECT_TRUE(vault_changes("verify_document_claims").empty());
}

TEST_F(SdkDocumentCheck, TheVaultReaderKeepsToTheVaultAndItsSizeLimit) {
  const std::string token = connect("reader-agent");
  std::filesystem::create_directories(vault_.dir().path() / "notes");
  write_document("notes/ok.md", "plain words\n", true);
  // The two files sit on either side of the limit: 1,000,000 bytes are still read and 1,000,001
  // are refused.
  write_document("exactly.md", std::string(1000000, 'a'), true);
  write_document("big.md", std::string(1000001, 'a'), true);
  // The byte 0xe9 is a letter in Latin-1, but in UTF-8 it opens a sequence of three bytes, and the
  // newline after it can't continue one.
  write_document("latin1.md", "caf\xe9\n", true);
  // This file really exists, so its refusal is about the place and not about a missing file.
  test_support::TempDir outside;
  test_support::write_file(outside.path() / "secret.md", "secret\n");

  struct Case {
    std::string filename;
    std::string error;  // empty: read
  };
  const std::string inside = "filename must be a path inside the vault (no absolute paths or '..')";
  // "notes/../notes/ok.md" would lead back to the file of the first case and is refused all the
  // same: the rule looks at the '..' in the name, not at where the path ends. A leading "./" is
  // allowed.
  const std::vector<Case> cases = {
      {"./notes/ok.md", ""},
      {"exactly.md", ""},
      {outside.str("secret.md"), inside},
      {"../secret.md", inside},
      {"notes/../notes/ok.md", inside},
      {"big.md", "file is too large to read (over 1 MB)"},
      {"latin1.md", "file is not readable as UTF-8 text"},
  };
  Json calls = Json::array();
  for (const auto& c : cases) calls.push_back(call("verify_document_claims", {{"filename", c.filename}}));
  Json out = run_calls(token, calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& sc = out[i]["structuredContent"];
    // For a file that can be read only the absence of an error is checked, not what the check
    // found in it.
    if (cases[i].error.empty())
      EXPECT_FALSE(out[i].contains("isError")) << cases[i].filename << ": " << sc.dump();
    else
      EXPECT_EQ(sc["error"], cases[i].error) << cases[i].filename;
  }
}

// The size on disk is only what the file held a moment ago: a pipe reports
// none and delivers as much as its writer sends, and the read still stops
// at the limit.
TEST_F(SdkDocumentCheck, AFileThatGrowsPastTheLimitWhileReadIsRefused) {
  const std::string token = connect("pipe-agent");
  const std::string fifo = vault_.dir().str("growing.md");
  // Opening a pipe waits for the other end, so the writer below has to be started before the tool
  // call opens this one for reading.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  add_chunks(fifo, {"growing text"});  // known to the index, as any vault file
  // The writer offers 2,000,000 bytes, twice the limit. The trailing & lets std::system return at
  // once, and timeout ends a writer whose pipe is never read. Four backslashes in the source are
  // two in the string; the outer shell's double quotes make them one, so tr receives \0.
  const std::string writer = "(timeout 60 sh -c \"head -c 2000000 /dev/zero | tr '\\\\0' a > '" + fifo +
                             "'\" >/dev/null 2>&1 &)";
  ASSERT_EQ(std::system(writer.c_str()), 0);
  Json out = run_calls(token, Json::array({call("verify_document_claims", {{"filename", "growing.md"}})}));
  EXPECT_EQ(out[0]["structuredContent"]["error"], "file is too large to read (over 1 MB)") << out[0].dump();
}

}  // namespace
