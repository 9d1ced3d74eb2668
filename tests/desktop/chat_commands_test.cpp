// The user's chat bodies: a post stored as "human" and sent to the window
// as the same object; pages and receipts as the store answers them.
#include "desktop/commands/chat.hpp"

#include <gtest/gtest.h>

#include "db/tasks/chat.hpp"
#include "../mcp_server/agent_server_fixture.hpp"
#include "body_fixture.hpp"

namespace {

using common::Json;
using desktop_test::err;
using desktop_test::ok;
namespace cmd = desktop::commands;

class ChatCommands : public desktop_test::BodyDb {
 protected:
  agent_server_test::EventLog events_;
  common::AppHandle app_{[this](std::string_view name, const Json& payload) { events_.add(name, payload); }};
};

TEST_F(ChatCommands, PostIsStoredAsHumanAndEmittedUnchanged) {
  const Json agent = db::post_chat_message(db(), "claude", "hello", std::nullopt).value();
  const std::string agent_id = agent["id"].get<std::string>();
  const Json posted = ok(cmd::post_chat_message_as_human(db(), " ", agent_id, app_));
  std::vector<std::string> keys;
  for (auto it = posted.begin(); it != posted.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent_id", "body", "reply_to", "created_at"}));
  EXPECT_EQ(posted["agent_id"], "human");
  EXPECT_EQ(posted["body"], " ");
  EXPECT_EQ(posted["reply_to"], agent_id);
  EXPECT_EQ(events_.named("agent-chat-message"), (std::vector<Json>{posted}));

  // Replying to an agent's message marks it read by the user.
  auto receipts = ok(cmd::get_chat_receipts(db(), {agent_id, "b", agent_id}));
  EXPECT_EQ(receipts.dump().find("\"b\":[]"), receipts.dump().find("\"b\""));
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts.begin().key(), agent_id);
  ASSERT_EQ(receipts[agent_id].size(), 1u);
  EXPECT_EQ(receipts[agent_id][0]["agent_id"], "human");
  EXPECT_FALSE(receipts[agent_id][0]["acked_at"].is_null());
  EXPECT_EQ(ok(cmd::get_chat_receipts(db(), {})), Json::object());
}

TEST_F(ChatCommands, ReplyToAnUnknownMessageStoresAndSendsNothing) {
  // The page gets the display form, whose path hiding leaves the tool
  // names joined by "/" readable.
  EXPECT_EQ(err(cmd::post_chat_message_as_human(db(), "hi", std::string("abc"), app_)),
            "Query execution failed: reply_to 'abc' does not match any existing message id \u2014 pass the exact "
            "'id' field from a previous post_message/read_messages/whats_new response, not a shortened, truncated, "
            "or made-up value.");
  EXPECT_TRUE(ok(cmd::list_chat_messages(db(), 10, std::nullopt)).empty());
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(ChatCommands, PagesAreNewestFirstWithoutTheMoreFlagAndAnUnknownBeforeIsRefused) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(ok(cmd::post_chat_message_as_human(db(), "m" + std::to_string(i), std::nullopt, app_))["id"]
                      .get<std::string>());
  EXPECT_TRUE(ok(cmd::list_chat_messages(db(), 0, std::nullopt)).empty());
  auto newest = ok(cmd::list_chat_messages(db(), 2, std::nullopt));
  ASSERT_TRUE(newest.is_array());
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["body"], "m4");
  // A page before a message that is not there would start over at the
  // newest, and a reader paging back would go round for ever.
  EXPECT_NE(err(cmd::list_chat_messages(db(), 2, std::string("no-such-id"))).find("no-such-id"), std::string::npos);
  EXPECT_TRUE(ok(cmd::list_chat_messages(db(), 10, ids[0])).empty());
}

}  // namespace
