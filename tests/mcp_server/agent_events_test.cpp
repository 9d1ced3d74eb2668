// Events for the user interface and notifications pushed to agents' streams.
#include "mcp_server/agent_events.hpp"

#include <gtest/gtest.h>

#include "common/time_format.hpp"

#include "agent_server_fixture.hpp"
#include "mcp_server/identity.hpp"

namespace {

using common::Json;

// Checks the shape of the events sent to the user interface, then which agents' streams a
// broadcast reaches. A stream gets notifications only when its session resolves to an agent with a
// sufficient scope, either by the name it gave or by a token it presented. Tests therefore grant
// scopes and bind sessions first, broadcast, and then count what each recorded stream received.
// Streams that are refused a notification stay registered, while closed ones are removed.
class AgentEvents : public agent_server_test::AgentServer {
 protected:
  // Binds the session to a name that is merely claimed, with no token, before the stream is
  // opened.
  std::shared_ptr<agent_server_test::RecordingStream> stream(const std::string& session, const std::string& agent) {
    mcp_server::register_session_agent(*state_.session_agents, session, agent);
    return open_stream(session);
  }
  std::size_t registered() {
    std::lock_guard<std::mutex> lock(state_.sse_sessions->mutex);
    return state_.sse_sessions->streams.size();
  }
};

// Returns the names in the object's own order, so comparing the result checks the order of the
// fields as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST_F(AgentEvents, LogEntryCarriesTheSevenTextsUnchanged) {
  mcp_server::emit_mcp_log(state_, "agent \"x\"", "127.0.0.1", "prompts/list", "", "line one\nline two", "Returned: 6");
  auto logs = events_->named("mcp-agent-log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(keys(logs[0]),
            (std::vector<std::string>{"timestamp", "agent", "ip_address", "tool", "arguments", "message", "response"}));
  EXPECT_EQ(logs[0]["agent"], "agent \"x\"");
  EXPECT_EQ(logs[0]["arguments"], "");
  EXPECT_EQ(logs[0]["message"], "line one\nline two");
  const std::string stamp = logs[0]["timestamp"];
  // The stamp has to be valid RFC 3339 yet contain no 'Z', so its offset from UTC must be written
  // in digits.
  EXPECT_TRUE(common::parse_rfc3339(stamp).has_value()) << stamp;
  EXPECT_EQ(stamp.find('Z'), std::string::npos);
}

TEST_F(AgentEvents, VaultChangeNamesItsAreasInOrder) {
  mcp_server::emit_vault_changed(state_, {"files", "graph"}, "create_document", "Agent created document 'a.md'");
  auto changes = events_->named("vault-data-changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(keys(changes[0]), (std::vector<std::string>{"areas", "tool", "summary", "timestamp"}));
  EXPECT_EQ(changes[0]["areas"], Json::parse(R"(["files","graph"])"));
  EXPECT_EQ(changes[0]["summary"], "Agent created document 'a.md'");
}

TEST_F(AgentEvents, NotificationReachesOpenStreamsAndClosedOnesAreDropped) {
  // Without the communication scope the open streams would be skipped too, and the test could not
  // tell delivery from refusal.
  for (const char* agent : {"a1", "a2", "a3"}) grant(agent, false, true, false);
  auto first = stream("s1", "a1");
  auto second = stream("s2", "a2");
  auto closed = stream("s3", "a3");
  closed->close();
  // The broadcast takes no state as an argument, so the state whose streams and scopes count is
  // handed over beforehand.
  mcp_server::set_notification_audience(state_);
  mcp_server::broadcast_notification("notifications/task_claimed", Json{{"task_id", "t1"}, {"by", "a9"}});
  for (const auto& s : {first, second}) {
    ASSERT_EQ(s->events().size(), 1u);
    EXPECT_EQ(s->events()[0].first, "message");
    EXPECT_EQ(s->events()[0].second,
              R"({"jsonrpc":"2.0","method":"notifications/task_claimed","params":{"task_id":"t1","by":"a9"}})");
  }
  // Three streams were registered, and the broadcast removed the one that had been closed.
  EXPECT_EQ(registered(), 2u);
}

TEST_F(AgentEvents, NotificationsSkipStreamsWhoseAgentMayNotReadThem) {
  grant("reader", false, true, false);
  grant("profile-only", true, false, false);
  // Only full_rw is set here, so the delivery to the proven session also shows that this scope
  // covers notifications without the communication flag.
  grant("owner", false, false, true);
  // Creating a token for the name changes what a bare claim to it is worth: the impostor below
  // gives the same name and gets nothing.
  const std::string token = token_for("owner");
  auto reader = stream("s-reader", "reader");
  auto profile_only = stream("s-profile", "profile-only");
  auto stranger = stream("s-stranger", "never-approved");
  auto impostor = stream("s-impostor", "owner");  // claimed at initialize, no token
  auto unbound = open_stream("s-unbound");        // no initialize at all
  // A session opened with the owner's token, whatever name it gave.
  auto proven = stream("s-proven", "some-client-name");
  // The token decides whose scopes apply. The name given for this session was never granted
  // anything, so the delivery can only come from the owner's grant.
  mcp_server::record_session_token("s-proven", token);

  mcp_server::set_notification_audience(state_);
  mcp_server::broadcast_notification("notifications/chat_message", Json{{"body", "private note"}});
  EXPECT_EQ(reader->events().size(), 1u);
  EXPECT_EQ(proven->events().size(), 1u);
  for (const auto& s : {profile_only, stranger, impostor, unbound}) EXPECT_TRUE(s->events().empty());
  EXPECT_EQ(registered(), 6u);  // open streams stay registered
}

TEST_F(AgentEvents, InitializeWithATokenProvesTheSessionForItsStream) {
  grant("owner", false, true, false);
  const std::string token = token_for("owner");
  // Both streams start with no agent bound to them; the initialize requests below do the binding,
  // through the session_id in their target.
  auto stream_of_owner = open_stream("sse-1");
  auto stream_of_claimer = open_stream("sse-2");
  const std::string init = request("initialize", Json::parse(R"({"clientInfo":{"name":"owner"}})"));
  post(init, {{"Authorization", "Bearer " + token}}, "/message?session_id=sse-1");
  // The same body without the header: the client name alone must not earn the owner's
  // notifications.
  post(init, {}, "/message?session_id=sse-2");
  mcp_server::broadcast_notification("notifications/task_released", Json::object());
  ASSERT_EQ(stream_of_owner->events().size(), 2u);  // the initialize reply, then the notification
  EXPECT_EQ(Json::parse(stream_of_owner->events()[1].second)["method"], "notifications/task_released");
  EXPECT_EQ(stream_of_claimer->events().size(), 1u);  // only its initialize reply

  // A revoked token proves nothing any more, and the name it protected is
  // still not the stream's to claim.
  ASSERT_TRUE(db::revoke_agent_token(db(), db::agent_token_hash(token)).ok());
  mcp_server::broadcast_notification("notifications/task_released", Json::object());
  EXPECT_EQ(stream_of_owner->events().size(), 2u);
  EXPECT_EQ(stream_of_claimer->events().size(), 1u);
}

// Runs without the fixture, so no server or stream is set up; returning normally is all that is
// asked.
TEST(Broadcast, WithNoStreamsDoesNothing) {
  mcp_server::broadcast_notification("notifications/chat_message", Json::object());
  SUCCEED();
}

}  // namespace
