// The six prompts and the document resources, through the dispatcher.
#include "mcp_server/prompts.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent_server_fixture.hpp"
#include "mcp_server/resources.hpp"
#include "mcp_server/http_router.hpp"

namespace {

using common::Json;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SeedFactsPrompt, NormalisesTheDomainOrFallsBackToCareer) {
  const std::string career = mcp_server::seed_facts_prompt(std::nullopt);
  // Finding the text at position 0 with rfind is a starts-with test that does not search the rest
  // of the string.
  EXPECT_EQ(career.rfind("Help me seed my Rodazavur Adure 'Facts' store for the 'career' domain.", 0), 0u);
  EXPECT_TRUE(contains(career, "For career, use kinds employer, role"));
  EXPECT_TRUE(contains(career, "sources: [{ file: <path exactly as listed>, note: <section or page> }]"));
  // Eleven line ends make twelve lines. The text closes with a full stop and not with a line end,
  // as checked below.
  EXPECT_EQ(std::count(career.begin(), career.end(), '\n'), 11);
  EXPECT_TRUE(contains(career, "Facts page.\n\nDo not propose anything"));
  EXPECT_EQ(career.back(), '.');

  // The domain is trimmed and put in lower case. One other than career also gets the general
  // advice on kinds in place of the career list.
  const std::string health = mcp_server::seed_facts_prompt(std::string("  Health \t"));
  EXPECT_TRUE(contains(health, "for the 'health' domain"));
  EXPECT_TRUE(contains(health, "if you get 'Access denied' for 'health'"));
  EXPECT_TRUE(contains(health, "Choose short, consistent kind labels for this domain"));
  EXPECT_FALSE(contains(health, "For career, use kinds"));
  // An inner space, 41 characters, an empty string, a non-ASCII letter and a dot each lead back to
  // career. The line after the loop shows that 40 characters are still accepted, which fixes the
  // limit.
  for (const std::string& bad : std::vector<std::string>{"two words", std::string(41, 'a'), "", "caf\u00e9", "a.b"})
    EXPECT_TRUE(contains(mcp_server::seed_facts_prompt(bad), "for the 'career' domain")) << bad;
  EXPECT_TRUE(contains(mcp_server::seed_facts_prompt(std::string(40, 'a')), "'" + std::string(40, 'a') + "' domain"));
}

TEST(DocumentPrompt, NormalisesTypeDomainAndTarget) {
  // The type is trimmed, put in lower case and has its space turned into an underscore, so " Cover
  // Letter" becomes cover_letter. That form is used both in the sentence and in the file name.
  const std::string letter = mcp_server::build_document_prompt(std::string(" Cover Letter"), std::string("Career"),
                                                               std::nullopt);
  EXPECT_EQ(letter.rfind("Write my cover_letter using ONLY my confirmed facts from Rodazavur Adure's 'career' domain.", 0),
            0u);
  EXPECT_TRUE(contains(letter, "Shape: a short letter (under 350 words)"));
  EXPECT_TRUE(contains(letter, "filename 'applications/cover_letter.md'"));
  EXPECT_EQ(std::count(letter.begin(), letter.end(), '\n'), 10);

  // "cv" is another word for resume and gets the same shape text.
  const std::string cv = mcp_server::build_document_prompt(std::string("cv"), std::nullopt, std::nullopt);
  EXPECT_TRUE(contains(cv, "Write my resume using"));
  EXPECT_TRUE(contains(cv, "Shape: name and contact line"));

  // The dash and the exclamation mark are dropped, but the spaces on both sides of the dash stay.
  // That leaves two spaces in the sentence and two underscores in the folder name.
  const std::string target =
      mcp_server::build_document_prompt(std::nullopt, std::nullopt, std::string("Acme Corp \u2014 Data Lead!"));
  EXPECT_TRUE(contains(target, "Write my resume for 'Acme Corp  Data Lead' using ONLY"));
  EXPECT_TRUE(contains(target, "filename 'applications/acme_corp__data_lead/resume.md'"));

  // Nothing of this target survives the filter. It then counts as absent, so both the "for" clause
  // and the folder of its own disappear.
  const std::string dropped = mcp_server::build_document_prompt(std::nullopt, std::nullopt, std::string("\u00e9\u00e9!!"));
  EXPECT_TRUE(contains(dropped, "Write my resume using ONLY"));
  EXPECT_TRUE(contains(dropped, "'applications/resume.md'"));

  // The target is cut to 40 characters, so five of the 45 letters and the whole tail are lost.
  const std::string long_target =
      mcp_server::build_document_prompt(std::nullopt, std::nullopt, std::string(45, 'x') + " tail");
  EXPECT_TRUE(contains(long_target, "for '" + std::string(40, 'x') + "' using"));
}

class PromptsAndResources : public agent_server_test::AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    // Only "reader" is given access here. Tests use "stranger" for an agent that this fixture has
    // granted nothing.
    grant("reader", false, true, false);
  }
  Json call(const std::string& method, const Json& params, const std::string& agent = "reader") {
    // The agent is named by the User-Agent header, and the same name appears in the log entries.
    return post(request(method, params), {{"User-Agent", agent}}).json();
  }
};

TEST_F(PromptsAndResources, ListingPromptsNeedsNoTierAndGivesTheSixDescriptors) {
  Json reply = call("prompts/list", nullptr, "stranger");
  Json prompts = reply["result"]["prompts"];
  std::vector<std::string> names;
  for (const auto& p : prompts) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"onboard_user_profile", "personal_context_briefing", "graph_maintenance",
                                             "build_tailored_resume", "build_document_from_facts", "seed_facts"}));
  // A prompt without arguments still carries an empty array, so clients can rely on the key being
  // there.
  for (int idx = 0; idx < 3; ++idx) EXPECT_EQ(prompts[idx]["arguments"], Json::array());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(prompts[4]["arguments"].dump(),
            R"J([{"name":"document_type","description":"resume (default), cover_letter, bio, form, or summary.","required":false},)J"
            R"J({"name":"domain","description":"Which domain's facts to draw on (default career).","required":false},)J"
            R"J({"name":"target","description":"Who/what it is for (short label, used to name the file).","required":false}])J");
  auto logs = events_->named("mcp-agent-log");
  // One request gives exactly one log entry, even from an agent without a grant.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["agent"], "stranger");
  EXPECT_EQ(logs[0]["tool"], "prompts/list");
  EXPECT_EQ(logs[0]["message"], "Agent listed available prompts");
  EXPECT_EQ(logs[0]["response"], "Returned: 6 prompts");
}

TEST_F(PromptsAndResources, GettingAPromptNeedsCommunicationAndAKnownName) {
  // The name is a valid one, so this refusal is about access. The next call, from an agent with
  // access, fails on the name alone, because the match is case-sensitive.
  Json refused = call("prompts/get", Json{{"name", "seed_facts"}}, "stranger");
  EXPECT_EQ(refused["error"]["code"], -32001);
  EXPECT_EQ(call("prompts/get", Json{{"name", "Seed_Facts"}})["error"].dump(),
            R"({"code":-32602,"message":"Prompt not found: 'Seed_Facts'"})");

  Json seed = call("prompts/get", Json::parse(R"({"name":"seed_facts","arguments":{"domain":"finance"}})"));
  EXPECT_EQ(seed["result"]["description"], "Rodazavur Adure prompt: seed_facts");
  EXPECT_EQ(seed["result"]["messages"][0]["role"], "user");
  EXPECT_EQ(seed["result"]["messages"][0]["content"]["type"], "text");
  // The expected text comes from the prompt function itself, so this checks that the domain is
  // passed through and leaves the wording to the tests above.
  EXPECT_EQ(seed["result"]["messages"][0]["content"]["text"], mcp_server::seed_facts_prompt(std::string("finance")));

  // Non-string arguments count as absent; the resume shortcut ignores type and domain.
  Json odd = call("prompts/get", Json::parse(R"({"name":"seed_facts","arguments":{"domain":7}})"));
  EXPECT_EQ(odd["result"]["messages"][0]["content"]["text"], mcp_server::seed_facts_prompt(std::nullopt));
  // The arguments ask for a bio about health, yet the result equals a career resume. Only the
  // target is taken from them.
  Json tailored = call("prompts/get", Json::parse(R"({"name":"build_tailored_resume",
      "arguments":{"document_type":"bio","domain":"health","target":"Acme"}})"));
  EXPECT_EQ(tailored["result"]["messages"][0]["content"]["text"],
            mcp_server::build_document_prompt(std::string("resume"), std::string("career"), std::string("Acme")));

  const std::string graph = call("prompts/get", Json{{"name", "graph_maintenance"}})["result"]["messages"][0]["content"]["text"];
  EXPECT_TRUE(contains(graph, "(e.g. 'Dana Whitlow' vs 'Dana Whitlaw') \u2014 merge the less-complete entity"));
  EXPECT_TRUE(contains(call("prompts/get", Json{{"name", "onboard_user_profile"}}).dump(), "metadata keys: role, focus_areas, about"));
  // Fetched after the last request, so the final entry belongs to onboard_user_profile.
  auto logs = events_->named("mcp-agent-log");
  EXPECT_EQ(logs.back()["arguments"], "name='onboard_user_profile'");
  EXPECT_EQ(logs.back()["message"], "Agent requested prompt 'onboard_user_profile'");
  EXPECT_EQ(logs.back()["response"], "Returned: prompt messages");
}

TEST_F(PromptsAndResources, ResourcesListTheIndexedFilesByName) {
  EXPECT_EQ(call("resources/list", nullptr)["result"].dump(), R"({"resources":[]})");
  // Two folders hold a file called a.md. They are listed as two entries with the same uri, because
  // it is built from the file name alone, and the one indexed last comes first.
  add_chunks("/v/notes/a.md", {"one", "two", "three"}, "2026-01-01 10:00:00");
  add_chunks("/v/other/a.md", {"x"}, "2026-01-02 09:00:00");
  Json reply = call("resources/list", nullptr);
  EXPECT_EQ(reply["result"]["resources"].dump(),
            R"J([{"uri":"vault://documents/a.md","name":"a.md","description":"1 chunk(s), last indexed 2026-01-02 09:00:00","mimeType":"text/plain"},)J"
            R"J({"uri":"vault://documents/a.md","name":"a.md","description":"3 chunk(s), last indexed 2026-01-01 10:00:00","mimeType":"text/plain"}])J");
  auto logs = events_->named("mcp-agent-log");
  EXPECT_EQ(logs.back()["message"], "Agent listed vault document resources");
  EXPECT_EQ(logs.back()["response"], "Returned: 2 resources");

  // The names are vault content: an agent that may not read the documents
  // sees none of them, and asking is no refusal (one log entry, no denial).
  const std::size_t logged = events_->named("mcp-agent-log").size();
  EXPECT_EQ(call("resources/list", nullptr, "stranger")["result"].dump(), R"({"resources":[]})");
  ASSERT_EQ(events_->named("mcp-agent-log").size(), logged + 1);
  EXPECT_EQ(events_->named("mcp-agent-log").back()["response"], "Returned: 0 resources");

  // A database that cannot be read lists nothing.
  mcp_server::McpState unreadable = state_;
  unreadable.db_path = vault_.dir().str("missing/memory.db");
  EXPECT_EQ(
      mcp_server::resources_list(unreadable, std::nullopt, {}, "127.0.0.1", "ua", Json::object(), 1)["result"].dump(),
      R"({"resources":[]})");
}

TEST_F(PromptsAndResources, ResourcesComeInPagesFollowedByTheirCursor) {
  // Five files more than one page holds, so a second, short page is needed.
  const std::size_t files = mcp_server::kResourcePageSize + 5;
  {
    // The inner scope closes this connection before the first request. The transaction spares a
    // commit for each of the many inserts.
    auto conn = db::crypto::open_encrypted(db());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch("BEGIN").ok());
    for (std::size_t i = 0; i < files; ++i) {
      const std::string file = "/v/f" + std::to_string(i) + ".md";
      ASSERT_TRUE(conn->execute("INSERT INTO embeddings (chunk_id, content, source_file) VALUES (?, 'x', ?)",
                                file + "#0", file)
                      .ok());
    }
    ASSERT_TRUE(conn->execute_batch("COMMIT").ok());
  }
  // The file names are all different, so the set reaches the full count only if no file is lost
  // between the pages.
  std::set<std::string> seen;
  Json params = Json::object();
  std::size_t pages = 0;
  for (;; ++pages) {
    const Json result = call("resources/list", params)["result"];
    ASSERT_TRUE(result.contains("resources")) << result.dump().substr(0, 300);
    EXPECT_LE(result["resources"].size(), mcp_server::kResourcePageSize);
    for (const auto& entry : result["resources"]) seen.insert(entry["name"].get<std::string>());
    // Leaving here skips the increment, so pages counts the cursors followed and not the requests.
    // A value of 1 below means two pages.
    if (!result.contains("nextCursor")) break;
    params["cursor"] = result["nextCursor"];
  }
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(seen.size(), files);
  // A cursor never issued is an invalid request parameter, not the first page.
  for (const Json& bogus : {Json("no-such-cursor"), Json(7), Json("page-x"), Json("files-41"), Json("files-41.")}) {
    // The bogus values include a wrong type, an unknown word and strings in the style of
    // "files-41" that are incomplete. Each must get the invalid-parameter code.
    const Json reply = call("resources/list", Json{{"cursor", bogus}});
    EXPECT_EQ(reply["error"]["code"], -32602) << bogus.dump() << " " << reply.dump().substr(0, 200);
  }
}

TEST_F(PromptsAndResources, ReadingAResourceJoinsItsChunksUpToTheLimit) {
  // The file name really contains "%20". The uri below matches it as written, which shows that
  // percent signs are not decoded.
  add_chunks("/v/a%20b.md", {"one", "", "three"});
  add_chunks("/v/x/twice.md", {"x"});
  add_chunks("/v/y/twice.md", {"y"});
  // One chunk more than a single read returns.
  add_chunks("/v/big.md", std::vector<std::string>(5001, "c"));

  Json read = call("resources/read", Json{{"uri", "vault://documents/a%20b.md"}});
  // Chunks are joined by an empty line. The empty middle chunk is kept, so four line ends stand
  // between "one" and "three".
  EXPECT_EQ(read["result"].dump(),
            R"({"contents":[{"uri":"vault://documents/a%20b.md","mimeType":"text/plain","text":"one\n\n\n\nthree"}]})");
  EXPECT_EQ(events_->named("mcp-agent-log").back()["response"], "Returned: 3 of 3 chunks");
  EXPECT_EQ(events_->named("mcp-agent-log").back()["message"], "Agent read resource 'vault://documents/a%20b.md'");
  Json big = call("resources/read", Json{{"uri", "vault://documents/big.md"}});
  // 5000 chunks of one character plus 4999 separators of two make 14998, which is 5000 * 3 - 2.
  EXPECT_EQ(big["result"]["contents"][0]["text"].get<std::string>().size(), 5000u * 3 - 2);
  EXPECT_EQ(events_->named("mcp-agent-log").back()["response"], "Returned: 5000 of 5001 chunks");

  const std::size_t logged = events_->named("mcp-agent-log").size();
  // A name found in two folders is ambiguous and gets the same answer as a name that does not
  // exist, so neither file is picked by chance.
  for (const std::string uri : {"vault://documents/twice.md", "vault://documents/none.md"})
    EXPECT_EQ(call("resources/read", Json{{"uri", uri}})["error"].dump(),
              R"({"code":-32602,"message":"Resource not found: ')" + uri + R"('"})");
  // These fail on the form of the uri: an empty file name, a scheme in the wrong case, another
  // scheme and an empty string. The message repeats what was asked and names the accepted form.
  for (const std::string uri : {"vault://documents/", "Vault://documents/big.md", "file:///etc/passwd", ""})
    EXPECT_EQ(call("resources/read", Json{{"uri", uri}})["error"]["message"],
              "Unsupported or missing resource uri: '" + uri + "'. Expected 'vault://documents/{filename}'.");
  EXPECT_EQ(events_->named("mcp-agent-log").size(), logged);  // errors are not logged
  // The same uri was read successfully above, so it is the missing grant that refuses this one.
  EXPECT_EQ(call("resources/read", Json{{"uri", "vault://documents/big.md"}}, "stranger")["error"]["code"], -32001);
}

}  // namespace
