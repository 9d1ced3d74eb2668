// The chat, event feed and timeline tools end to end: the official
// TypeScript MCP client (tests/mcp_client/call_tools.mjs) against the real
// connector, two agents and the desktop user sharing one real database.
// Every structured reply is checked against its tool's declared schema.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/tasks/chat.hpp"
#include "db/tasks/task_claims.hpp"
#include "db/tasks/task_writes.hpp"
#include "sdk_tool_client_fixture.hpp"

namespace {

using common::Json;
namespace fs = std::filesystem;

// Gives each test two agents with their own tokens on one database. The desktop user has no token:
// the tests write that side directly with the db functions under the name "human".
class SdkChatTools : public sdk_tool_client::SdkToolClient {
 protected:
  // The base class is set up first, then both agents are granted access, and only then are their
  // tokens fetched.
  void SetUp() override {
    SdkToolClient::SetUp();
    grant("planner", false, true, false);
    grant("helper", false, true, false);
    planner_ = token_for("planner");
    helper_ = token_for("helper");
  }
  // The receipt of `agent` on the message, or null.
  Json receipt(const std::string& message_id, const std::string& agent) {
    // Reads the receipts from the database and not through a tool, so looking at one does not
    // count as a delivery.
    auto receipts = db::chat_receipts_for(db(), {message_id});
    EXPECT_TRUE(receipts.ok());
    if (receipts.ok() && receipts->contains(message_id))
      for (const auto& r : (*receipts)[message_id])
        if (r["agent_id"] == agent) return r;
    // Also reached when the lookup itself failed, but then the EXPECT above has already marked the
    // test as failed.
    return nullptr;
  }
  std::string planner_, helper_;
};

// Follows one conversation from question to acknowledgement. Each step builds on the receipts left
// by the one before, so the order cannot be changed.
TEST_F(SdkChatTools, TwoAgentsAndTheDesktopUserTalkWithReceipts) {
  auto asked = db::post_chat_message(db(), "human", "Can someone book the venue?", std::nullopt);
  ASSERT_TRUE(asked.ok());
  const std::string question = (*asked)["id"];

  // The planner sees the user's message in its feed: delivered, not acknowledged.
  const Json feed = ok("whats_new", call(planner_, "whats_new", Json::object()));
  ASSERT_EQ(feed["events"].size(), 1u);
  EXPECT_EQ(feed["events"][0]["event_type"], "message");
  EXPECT_EQ(feed["events"][0]["payload"]["body"], "Can someone book the venue?");
  // Checked before acked_at for a reason: indexing a null receipt yields null again, so the next
  // line would also hold if there were no receipt at all.
  EXPECT_EQ(receipt(question, "planner")["delivery_count"], 1);
  EXPECT_TRUE(receipt(question, "planner")["acked_at"].is_null());
  // The helper has not read anything yet, and the planner's reading must not create a receipt for
  // it.
  EXPECT_TRUE(receipt(question, "helper").is_null());

  events_->clear();
  const Json answer = ok("post_message", call(planner_, "post_message", {{"body", "On it."}, {"reply_to", question}}));
  EXPECT_EQ(answer["agent_id"], "planner");
  EXPECT_EQ(answer["reply_to"], question);
  EXPECT_FALSE(receipt(question, "planner")["acked_at"].is_null());  // a reply acknowledges
  const auto shown = events_->named("agent-chat-message");
  ASSERT_EQ(shown.size(), 1u);
  // The event sent to the desktop must be the same object the agent got back, not a shortened
  // form.
  EXPECT_EQ(shown[0], answer);

  // The helper reads the history: newest first; both messages delivered to it.
  const Json page = ok("read_messages", call(helper_, "read_messages", Json::object()));
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["id"], answer["id"]);
  // Both messages fit on the page, so there is no cursor to continue from.
  EXPECT_EQ(page["truncated"], false);
  EXPECT_TRUE(page["next_before"].is_null());
  EXPECT_EQ(receipt(question, "helper")["delivery_count"], 1);
  EXPECT_EQ(receipt(answer["id"], "helper")["delivery_count"], 1);
  EXPECT_TRUE(receipt(answer["id"], "planner").is_null());  // never a receipt for one's own message

  events_->clear();
  // Gives one id in the list and one in the single argument; both are taken together, which makes
  // two requested.
  const Json acked = ok("ack_message", call(helper_, "ack_message",
                                            {{"message_ids", {answer["id"]}}, {"message_id", question}}));
  EXPECT_EQ(acked, (Json{{"acknowledged", 2}, {"requested", 2}}));
  EXPECT_FALSE(receipt(question, "helper")["acked_at"].is_null());
  // One event for the whole call, although two receipts changed.
  EXPECT_EQ(events_->named("chat-receipts-changed").size(), 1u);

  // The planner's own message on a page of its own reading causes no receipt.
  events_->clear();
  // With limit 1 the page holds just the newest message, which is the planner's own answer, so
  // nothing new is delivered.
  ok("read_messages", call(planner_, "read_messages", {{"limit", 1}}));
  EXPECT_TRUE(events_->named("chat-receipts-changed").empty());
  const Json own = ok("ack_message", call(planner_, "ack_message", {{"message_id", answer["id"]}}));
  // The id is counted as requested, but the author has no receipt to acknowledge.
  EXPECT_EQ(own, (Json{{"acknowledged", 0}, {"requested", 1}}));

  // An empty reply_to is not treated as absent. It is looked up like any other id, and the post
  // fails.
  const Json bad_reply = call(planner_, "post_message", {{"body", "x"}, {"reply_to", ""}});
  EXPECT_EQ(bad_reply["isError"], true);
  const std::string text = bad_reply["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("Failed to post message: ")) << text;
  EXPECT_NE(text.find("does not match any existing message id"), std::string::npos) << text;
}

// Uses four feed events, three messages and a claim, to show that the feed remembers each agent's
// position while read_messages is paged by an explicit cursor.
TEST_F(SdkChatTools, WhatsNewPagesThroughTheFeedOnceAndReadMessagesPagesBack) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto m = db::post_chat_message(db(), "human", "note " + std::to_string(i), std::nullopt);
    ASSERT_TRUE(m.ok());
    ids.push_back((*m)["id"]);
  }
  // Only the claim shows up in the planner's feed: the test expects four events in all, so
  // creating the task adds none.
  auto task = db::create_task(db(), "Book venue", {}, {}, {}, {}, {}, {}, {}, {}, false, {}, {});
  ASSERT_TRUE(task.ok());
  ASSERT_TRUE(db::claim_task(db(), (*task)["id"], "helper", std::nullopt).ok());

  // The first two steps are identical and still must return different pages, because reading moves
  // the planner's position forward.
  const Json pages = run(Json::array({step(planner_, "whats_new", {{"limit", 3}}), step(planner_, "whats_new", {{"limit", 3}}),
                                      step(planner_, "whats_new", Json::object())}));
  ASSERT_EQ(pages.size(), 3u);
  const Json first = ok("whats_new", pages[0]), second = ok("whats_new", pages[1]), third = ok("whats_new", pages[2]);
  EXPECT_EQ(first["returned"], 3);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(second["returned"], 1);
  EXPECT_EQ(second["events"][0]["event_type"], "task_claimed");
  EXPECT_EQ(second["truncated"], false);
  EXPECT_EQ(third["events"], Json::array());
  // The sequence numbers go on rising across the page boundary, so the second page really follows
  // the first.
  EXPECT_GT(second["events"][0]["seq"].get<std::int64_t>(), first["events"][2]["seq"].get<std::int64_t>());
  // Three calls were made, yet each message was delivered once.
  for (const auto& id : ids) EXPECT_EQ(receipt(id, "planner")["delivery_count"], 1) << id;

  const Json newest = ok("read_messages", call(helper_, "read_messages", {{"limit", 2}}));
  EXPECT_EQ(newest["returned"], 2);
  EXPECT_EQ(newest["truncated"], true);
  // The cursor is the oldest message on the page. Notes 2 and 1 are shown, so it names note 1;
  // since before excludes that message, the next page holds note 0 alone.
  EXPECT_EQ(newest["next_before"], ids[1]);
  const Json older = ok("read_messages", call(helper_, "read_messages", {{"limit", 2}, {"before", ids[1]}}));
  ASSERT_EQ(older["messages"].size(), 1u);
  EXPECT_EQ(older["messages"][0]["id"], ids[0]);
  EXPECT_TRUE(older["next_before"].is_null());
}

// Sends every refused and every accepted call in a single client run and then sorts the results by
// position. Refusals must name what was wrong, while accepted limits must show the value actually
// used.
TEST_F(SdkChatTools, ArgumentsOutsideTheirKindAreRefusedAndLimitsAreBounded) {
  struct Refused {
    std::string tool;
    Json arguments;
    std::string message;
  };
  const std::string ack_hint = "Pass 'message_ids' (or 'message_id') with the exact ids";
  // Null and an empty string count as missing, while a number is reported as the wrong kind. The
  // overlong body is described by its length and not repeated in the message.
  std::vector<Refused> refused = {
      {"post_message", Json::object(), "Missing 'body' parameter"},
      {"post_message", {{"body", nullptr}}, "Missing 'body' parameter"},
      {"post_message", {{"body", 5}}, "'body' must be a string of at most 10000 characters (got 5)"},
      {"ack_message", {{"message_ids", {"m-1", 7}}}, "'message_ids[1]' must be a string (got 7)"},
      {"post_message", {{"body", ""}}, "Missing 'body' parameter"},
      {"ack_message", Json::object(), ack_hint},
      {"ack_message", {{"message_ids", Json::array()}}, ack_hint},
      {"append_daily_log", {{"text", ""}}, "Missing 'text' parameter"},
      {"append_daily_log", {{"text", 5}}, "'text' must be a string of at most 20000 characters (got 5)"},
      {"post_message", {{"body", std::string(300000, 'x')}},
       "'body' is 300000 characters long; at most 10000 characters are accepted"},
  };
  // A limit of the wrong kind is refused rather than quietly replaced.
  // So is one past the declared cap, which the refusal names.
  for (const auto& [tool, cap] : {std::pair{"read_messages", 100}, {"whats_new", 200}, {"get_timeline_events", 100}})
    for (const Json& given : {Json(-5), Json(2.5), Json("10"), Json(cap + 1)})
      refused.push_back({tool, {{"limit", given}}, fmt::format("'limit' must be a whole number from 0 to {} (got ", cap)});
  // The limit as given, then the one each of the three tools must apply.
  struct Limit {
    Json given;
    int read, feed, timeline;
  };
  // A limit of 0 is allowed but raised to 1, 100 is kept, and null selects each tool's default of
  // 20, 50 and 20.
  const std::vector<Limit> limits = {{0, 1, 1, 1}, {100, 100, 100, 100}, {nullptr, 20, 50, 20}};
  Json steps = Json::array();
  for (const auto& c : refused) steps.push_back(step(planner_, c.tool, c.arguments));
  for (const auto& l : limits) {
    steps.push_back(step(planner_, "read_messages", {{"limit", l.given}}));
    steps.push_back(step(planner_, "whats_new", {{"limit", l.given}}));
    steps.push_back(step(planner_, "get_timeline_events", {{"limit", l.given}}));
  }
  const Json results = run(steps);
  // The results are found by index below, so a missing one has to stop the test here.
  ASSERT_EQ(results.size(), refused.size() + 3 * limits.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].tool + " " + refused[i].arguments.dump());
    // The client speaks 2025-11-25: a refusal is a failed tool result.
    ASSERT_EQ(results[i].value("isError", false), true) << results[i].dump();
    EXPECT_NE(results[i]["content"][0]["text"].get<std::string>().find(refused[i].message), std::string::npos);
  }
  for (std::size_t i = 0; i < limits.size(); ++i) {
    SCOPED_TRACE(limits[i].given.dump());
    // The refused calls come first, then three results for each limit. With 22 refused calls the
    // second limit starts at 22 + 3 * 1 = 25.
    const std::size_t at = refused.size() + 3 * i;
    EXPECT_EQ(ok("read_messages", results[at])["limit"], limits[i].read);
    EXPECT_EQ(ok("whats_new", results[at + 1])["returned"], 0);
    EXPECT_EQ(ok("get_timeline_events", results[at + 2])["limit"], limits[i].timeline);
  }
  // whats_new's limit shows in its log line.
  std::vector<std::string> feed_limits;
  for (const auto& e : events_->named("mcp-agent-log"))
    if (e["tool"] == "whats_new") feed_limits.push_back(e["arguments"]);
  std::vector<std::string> expected;
  for (const auto& l : limits) expected.push_back("limit=" + std::to_string(l.feed));
  // The exact comparison expects 1, 100 and 50 and nothing else, so it also shows that the refused
  // whats_new calls left no log line.
  EXPECT_EQ(feed_limits, expected);
}

// Two agents each append an entry, then one of them reads both back a page at a time. The steps go
// out in one run, with the appends ahead of the reads that depend on them.
TEST_F(SdkChatTools, TheDailyLogIsSignedByTheCallerAndPagedNewestFirst) {
  const Json results = run(Json::array({step(planner_, "append_daily_log", {{"text", "Reviewed the offer letter"}}),
                                        step(helper_, "append_daily_log", {{"text", "Booked the venue"}}),
                                        step(helper_, "get_timeline_events", {{"limit", 1}}),
                                        step(helper_, "get_timeline_events", {{"limit", 1}, {"offset", 1}}),
                                        step(helper_, "get_timeline_events", {{"offset", 9}})}));
  ASSERT_EQ(results.size(), 5u);
  const Json appended = ok("append_daily_log", results[0]);
  EXPECT_EQ(appended["status"], "success");
  // The readable text is rebuilt from the structured fields, so the id and time in the two forms
  // cannot differ.
  EXPECT_EQ(results[0]["content"][0]["text"], "Successfully appended daily log. Event ID: " +
                                                  appended["event_id"].get<std::string>() + " (recorded " +
                                                  appended["created_at"].get<std::string>() + " UTC)");
  // The helper's entry may have announced a change as well, so the events are searched for the
  // planner's instead of being counted.
  bool refreshed = false;
  for (const auto& e : events_->named("vault-data-changed"))
    refreshed = refreshed || (e["summary"] == "Daily log appended: Reviewed the offer letter" && e["areas"] == Json({"timeline"}));
  EXPECT_TRUE(refreshed);

  // Both entries may share a second; the page order then follows the ids.
  const Json first = ok("get_timeline_events", results[2]), second = ok("get_timeline_events", results[3]);
  EXPECT_EQ(first["total"], 2);
  EXPECT_EQ(first["truncated"], true);
  // One row from offset 0 has been shown, so the next page starts at 1, the offset the fourth step
  // uses.
  EXPECT_EQ(first["next_offset"], 1);
  EXPECT_EQ(second["truncated"], false);
  // A set, because which entry comes first is not fixed; each of the two pages must still
  // contribute a different label.
  std::set<std::string> labels;
  for (const Json* page : {&results[2], &results[3]}) {
    const std::string text = (*page)["content"][0]["text"];
    EXPECT_TRUE(text.starts_with("Timeline events (1 shown of 2):\n\n[")) << text;
    // Cuts out what lies between "] " and the end of that line. The start skips the two characters
    // of "] ", and the length is reduced by the same two.
    labels.insert(text.substr(text.find("] ") + 2, text.find('\n', text.find("] ")) - text.find("] ") - 2));
  }
  // The label ends with the agent's name, which neither call passed as an argument: it follows
  // from the token used.
  EXPECT_EQ(labels, (std::set<std::string>{"Daily_Log \u00b7 planner", "Daily_Log \u00b7 helper"}));
  EXPECT_NE(results[2]["content"][0]["text"].get<std::string>().find("Pass offset=1 for the next page."), std::string::npos);
  // Offset 9 lies beyond both entries, which is an empty page and not an error.
  EXPECT_EQ(results[4]["content"][0]["text"], "No timeline events found.");
  EXPECT_EQ(ok("get_timeline_events", results[4])["count"], 0);
}

}  // namespace
