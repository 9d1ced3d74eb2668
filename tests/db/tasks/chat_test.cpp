/*
 * Exercises agent chat through its public functions and then looks at the rows they leave behind.
 * A post writes a message and a feed event together, and also acknowledges what the poster has
 * been shown. For each message and agent, a row in chat_receipts holds the delivery count and the
 * acknowledgement, and that row decides whether the message is offered again. Deliveries are
 * counted by both take_pending_chat_for_agent and mark_chat_delivered, so the order of calls
 * within a test determines the expected counts.
 */
#include "db/tasks/chat.hpp"

#include <gtest/gtest.h>

#include "task_fixture.hpp"

namespace {

using common::Json;
using std::nullopt;

class Chat : public task_test::TaskDb {
 protected:
  // Gives back the new message's id, which later calls need in full, or an empty string after
  // recording a failure.
  std::string post(const std::string& poster, const std::string& body,
                   const std::optional<std::string>& reply_to = nullopt) {
    auto r = db::post_chat_message(db(), poster, body, reply_to);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? (*r)["id"].get<std::string>() : "";
  }
  std::string receipt(const std::string& message, const std::string& agent) {
    return one("SELECT delivery_count || '|' || (acked_at IS NOT NULL) || '|' || COALESCE(delivered_at = acked_at, 0) FROM "
               "chat_receipts WHERE message_id = '" + message + "' AND agent_id = '" + agent + "'");
  }
  // Taking is not a plain query: each call counts one more delivery for every message it returns,
  // so even a call made only to look brings a message nearer its limit.
  std::vector<std::string> pending(const std::string& agent, std::int64_t limit = 5) {
    auto r = db::take_pending_chat_for_agent(db(), agent, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    std::vector<std::string> bodies;
    if (r.ok())
      for (const auto& m : *r) bodies.push_back(m["body"]);
    return bodies;
  }
};

TEST_F(Chat, PostStoresTheMessageAndItsEvent) {
  auto r = db::post_chat_message(db(), "agent-a", "hello", nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(task_test::keys_of(*r), (std::vector<std::string>{"id", "agent_id", "body", "reply_to", "created_at"}));
  EXPECT_TRUE((*r)["reply_to"].is_null());
  EXPECT_EQ((*r)["created_at"], one("SELECT created_at FROM chat_messages"));
  // The event's payload is the same object the caller got, in compact form, so a feed reader has
  // the whole message without a second lookup.
  EXPECT_EQ(one("SELECT event_type, agent_id, ref_id, payload FROM agent_events"),
            "message|agent-a|" + (*r)["id"].get<std::string>() + "|" + common::dump_compact(*r));
}

TEST_F(Chat, ReplyToAnUnknownIdIsRefusedAndWritesNothing) {
  const std::string first = post("human", "hi");
  // The first eight characters of a real id: a prefix must not be accepted as a match.
  auto r = db::post_chat_message(db(), "agent-a", "re", first.substr(0, 8));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), db::DbError::query("reply_to '" + first.substr(0, 8) +
                                          "' does not match any existing message id \u2014 pass the exact 'id' field "
                                          "from a previous post_message/read_messages/whats_new response, not a "
                                          "shortened, truncated, or made-up value."));
  // Reads as messages, events, receipts. "110" is what the first post left: one message, one event
  // and no receipt, so the refused reply added nothing.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM chat_messages) || (SELECT COUNT(*) FROM agent_events) || "
                "(SELECT COUNT(*) FROM chat_receipts)"),
            "110");
}

// Before, a post that failed after storing the message reported an error
// although the message was there.
TEST_F(Chat, APostThatFailsLeavesNoMessage) {
  // The trigger makes the event insert fail inside the post, which must then undo the message as
  // well.
  exec("CREATE TRIGGER refuse_event BEFORE INSERT ON agent_events BEGIN SELECT RAISE(ABORT, 'feed full'); END;");
  auto r = db::post_chat_message(db(), "agent-a", "hello", nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_messages"), "0");
}

TEST_F(Chat, PostingAcknowledgesWhatThePosterWasShown) {
  std::vector<std::string> shown;
  for (int idx = 0; idx < 3; ++idx) shown.push_back(post("human", "m" + std::to_string(idx)));
  ASSERT_TRUE(db::mark_chat_delivered(db(), "agent-a", shown).ok());
  // Posted after the delivery above, so agent-a has not been shown it. The next post by agent-a
  // must not acknowledge it.
  const std::string unseen = post("agent-b", "later");
  post("agent-a", "thanks");
  // Only the count and the acknowledged flag are compared. The third field depends on whether
  // delivery and acknowledgement fell in the same second.
  for (const auto& id : shown) EXPECT_EQ(receipt(id, "agent-a").substr(0, 4), "1|1|") << id;
  EXPECT_EQ(receipt(unseen, "agent-a"), "<none>");
  // The three acknowledged messages are no longer offered, and agent-a's own "thanks" is left out,
  // so only the unseen one remains.
  EXPECT_EQ(pending("agent-a"), (std::vector<std::string>{"later"}));
}

TEST_F(Chat, ReplyAcknowledgesTheAnsweredMessage) {
  const std::string question = post("human", "question");
  post("agent-a", "answer", question);
  EXPECT_EQ(receipt(question, "agent-a"), "1|1|1");  // never delivered: created by the acknowledgement
  const std::string own = post("agent-a", "own");
  // Answering one's own message is allowed but makes no receipt, because an agent does not
  // acknowledge itself.
  post("agent-a", "self reply", own);
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_receipts WHERE message_id = '" + own + "'"), "0");
}

TEST_F(Chat, AcknowledgementCounts) {
  const std::string theirs = post("human", "x");
  const std::string mine = post("agent-a", "y");
  struct Case {
    std::vector<std::string> ids;
    std::uint64_t count;
  };
  // The count goes by entries in the list, not by distinct messages or by rows that changed: the
  // same id twice gives 2, and acknowledging it once more still gives 1. The agent's own message,
  // an unknown id and an empty list give 0 without an error.
  const Case cases[] = {{{theirs, theirs}, 2}, {{theirs}, 1}, {{mine}, 0}, {{"no-such"}, 0}, {{}, 0}};
  for (const Case& c : cases) {
    auto n = db::ack_chat_messages(db(), "agent-a", c.ids);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.count);
  }
  // Three acknowledgements later the delivery count is still 1: acknowledging creates the missing
  // receipt as one delivery but does not add to it afterwards.
  EXPECT_EQ(receipt(theirs, "agent-a"), "1|1|1");
}

TEST_F(Chat, PendingDeliveryStopsAfterThreeDeliveriesAndAfterADay) {
  // p0 is 60 minutes old and p6 is 54, so the expected order, oldest first, is b0 to b6.
  for (int idx = 0; idx < 7; ++idx)
    exec("INSERT INTO chat_messages (id, agent_id, body, created_at) VALUES ('p" + std::to_string(idx) +
         "', 'human', 'b" + std::to_string(idx) + "', datetime('now', '-" + std::to_string(60 - idx) + " minutes'))");
  // One second past a day old, so it must be missing from every list below, although it would sort
  // first.
  exec("INSERT INTO chat_messages (id, agent_id, body, created_at) VALUES ('old', 'human', 'old', "
       "datetime('now', '-1 day', '-1 second'))");
  // The default limit of 5 takes b0 to b4 and brings each to one delivery; b5 and b6 stay at none.
  EXPECT_EQ(pending("agent-a"), (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  // The repeated id counts twice, which lifts p0 from 1 to 3 and so takes it out of the lists that
  // follow.
  ASSERT_TRUE(db::mark_chat_delivered(db(), "agent-a", {"p0", "p0"}).ok());  // read_messages, twice
  EXPECT_EQ(receipt("p0", "agent-a").substr(0, 1), "3");
  // After this call b1 to b4 stand at 2 and b5 and b6 at 1. The next call makes that 3 and 2, the
  // one after returns only b5 and b6, and then every message has reached three.
  EXPECT_EQ(pending("agent-a", 10), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5", "b6"}));
  EXPECT_EQ(pending("agent-a", 10), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5", "b6"}));
  EXPECT_EQ(pending("agent-a", 10), (std::vector<std::string>{"b5", "b6"}));
  EXPECT_TRUE(pending("agent-a", 10).empty());
  // The limit of three holds only for pending delivery. An explicit mark still counts, so p1 goes
  // to 4.
  ASSERT_TRUE(db::mark_chat_delivered(db(), "agent-a", {"p1"}).ok());
  EXPECT_EQ(receipt("p1", "agent-a").substr(0, 1), "4");
  EXPECT_TRUE(pending("human").empty());  // the poster is never handed its own messages
}

TEST_F(Chat, DeliveringAnEmptyListOpensNoDatabase) {
  // The directory does not exist, so opening the database would fail. The ok result shows that an
  // empty list returns before that.
  EXPECT_TRUE(db::mark_chat_delivered(vault.dir().str("no/such/dir/memory.db"), "agent-a", {}).ok());
}

TEST_F(Chat, ReceiptsMapInRequestOrder) {
  const std::string m = post("human", "x");
  ASSERT_TRUE(db::mark_chat_delivered(db(), "agent-b", {m}).ok());
  // The id asked for twice gives one key, placed where it first appeared. An unknown id is not an
  // error but maps to an empty array, so a caller can look up each id it asked for.
  auto map = db::chat_receipts_for(db(), {"unknown", m, "unknown"});
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(task_test::keys_of(*map), (std::vector<std::string>{"unknown", m}));
  EXPECT_EQ((*map)["unknown"], Json::array());
  ASSERT_EQ((*map)[m].size(), 1u);
  EXPECT_EQ(task_test::keys_of((*map)[m][0]),
            (std::vector<std::string>{"agent_id", "delivered_at", "acked_at", "delivery_count"}));
  EXPECT_EQ(*db::chat_receipts_for(db(), {}), Json::object());
}

// Before, a page cursor of created_at alone skipped the other messages of
// the boundary's second.
TEST_F(Chat, PagesWalkEveryMessageOfTheSameSecond) {
  // Five messages share one second and a sixth is a second older, so a page of two must end in the
  // middle of the shared second.
  for (int idx = 0; idx < 5; ++idx)
    exec("INSERT INTO chat_messages (id, agent_id, body, created_at) VALUES ('s" + std::to_string(idx) +
         "', 'human', 'b', '2026-12-19 10:00:00')");
  exec("INSERT INTO chat_messages (id, agent_id, body, created_at) VALUES ('older', 'human', 'b', "
       "'2026-12-19 09:59:59')");
  std::vector<std::string> walked;
  std::optional<std::string> before;
  for (;;) {
    auto page = db::list_chat_messages_page(db(), 2, before);
    ASSERT_TRUE(page.ok());
    for (const auto& m : page->messages) walked.push_back(m["id"]);
    if (!page->more) break;
    // The cursor is the id of the last message shown, not its time. The pages are s4 s3, then s2
    // s1, then s0 older, where more turns false and ends the walk.
    before = page->messages.back()["id"].get<std::string>();
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"s4", "s3", "s2", "s1", "s0", "older"}));
}

TEST_F(Chat, PageLimitsAndAnUnknownCursorIsRefused) {
  // One message more than the page limit, the smallest number for which more must be true.
  for (int idx = 0; idx < 21; ++idx) post("human", "m" + std::to_string(idx));
  auto page = db::list_chat_messages_page(db(), 20, nullopt);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->messages.size(), 20u);
  EXPECT_TRUE(page->more);
  // A cursor naming no message is an error, not the newest page again (a
  // reader paging back would loop).
  auto unknown = db::list_chat_messages_page(db(), 21, std::string("no-such-id"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().reader_text().find("No chat message has the id 'no-such-id'"), std::string::npos);
}

}  // namespace
