// How a waiting agent is announced: event, tray tooltip, notification.
#include "mcp_server/announcements.hpp"

#include <gtest/gtest.h>

#include "agent_server_fixture.hpp"

namespace {

using common::Json;

// Checks the texts shown for an access request, then how a request travels to the user as an
// event, a tray tooltip and a notification. The first two tests call plain text functions and need
// no server. The others use the fixture's recording notifier and shell, whose answer or failure
// must be set before the call that consults them. A new request is told in full and a repeat only
// refreshes the count, while a notification that fails does not hold back the event.
TEST(DisplayAgentName, DropsControlCharactersAndCutsAtSixtyCharacters) {
  const std::string sixty(60, 'a');
  std::string sixty_wide;
  // This letter takes two bytes in UTF-8, so 61 of them are 122 bytes. The expected cut after 120
  // bytes keeps 60 whole letters, which shows that the limit counts characters and not bytes.
  for (int idx = 0; idx < 61; ++idx) sixty_wide += "\u00fc";
  // The bytes c2 85 encode a control character and are dropped, while c2 a0 is a no-break space
  // and stays. Sixty letters and a newline come back without an ellipsis, so control characters
  // must go before the length is measured.
  const std::pair<std::string, std::string> cases[] = {
      {"claude", "claude"},
      {"bad\nname\t\x7f!", "badname!"},
      {"c1\xc2\x85mark", "c1mark"},
      {"z\xc2\xa0z", "z\xc2\xa0z"},
      {sixty, sixty},
      {sixty + "\n", sixty},
      {sixty + "b", sixty + "\u2026"},
      {sixty_wide, sixty_wide.substr(0, 120) + "\u2026"},
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(mcp_server::display_agent_name(id), shown) << id;
}

TEST(AccessRequestTexts, WantsTooltipAndDenialSentence) {
  // An empty target stands for fact domains in general, and a scope with no wording of its own is
  // shown by its quoted name.
  const std::tuple<std::string, std::string, std::string> wants[] = {
      {"fact_domain", "", "access to fact domains"},
      {"fact_domain", "health", "the 'health' fact domain"},
      {"scope", "full_rw", "full read/write access"},
      {"scope", "profile", "profile access"},
      {"scope", "communication", "communication access (search, facts, tasks)"},
      {"scope", "admin", "'admin' access"},
  };
  for (const auto& [kind, target, text] : wants) EXPECT_EQ(mcp_server::access_request_wants(kind, target), text);
  EXPECT_EQ(mcp_server::access_request_tooltip(0), "Rodazavur Adure");
  // The noun changes between one and two, and a count of zero leaves the bare title with no dash.
  EXPECT_EQ(mcp_server::access_request_tooltip(1), "Rodazavur Adure \u2014 1 access request waiting");
  EXPECT_EQ(mcp_server::access_request_tooltip(2), "Rodazavur Adure \u2014 2 access requests waiting");
  EXPECT_EQ(mcp_server::fact_domain_denial_message("a very long agent name that is not cut at all, really, no", "health"),
            "Access denied: claimed agent 'a very long agent name that is not cut at all, really, no' lacks access to "
            "the 'health' fact domain; ask the user to grant it under Agents -> Access -> Fact domains.");
  EXPECT_EQ(mcp_server::fact_domain_denial_message("a", ""),
            "Access denied: claimed agent 'a' lacks access to any fact domain; ask the user to grant it under Agents "
            "-> Access -> Fact domains.");
}

class Announcements : public agent_server_test::AgentServer {};

TEST_F(Announcements, NewRequestsAreToldOnceAndTheCountAlways) {
  mcp_server::note_access_request(state_, "agent\none", "scope", "communication", std::string("search_memory"));
  // Waiting here, before the other requests are made, fixes this notification as the first in the
  // list.
  ASSERT_TRUE(notifier_->wait_for(1));
  EXPECT_EQ(notifier_->shown()[0].body,
            "\"agentone\" wants communication access (search, facts, tasks). Click to review.");
  // Same agent, kind and target as before, so this counts as a repeat: it yields the payload with
  // only the count and no notification.
  mcp_server::note_access_request(state_, "agent\none", "scope", "communication", std::string("search_memory"));
  mcp_server::note_access_request(state_, "other", "fact_domain", "", std::string("get_facts"));
  // The second notification belongs to the other agent; had the repeat raised one as well, it
  // could have taken this place.
  ASSERT_TRUE(notifier_->wait_for(2));
  EXPECT_EQ(notifier_->shown()[1].body, "\"other\" wants access to fact domains. Click to review.");
  std::vector<std::string> payloads;
  for (const auto& p : events_->named("access-request")) payloads.push_back(p.dump());
  // The payloads are compared as text, which fixes the field order too. The first needs the J
  // delimiter because its text contains a closing parenthesis followed by a quote, which would end
  // a plain raw string.
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"J({"pending":1,"agent_id":"agentone","wants":"communication access (search, facts, tasks)"})J",
                          R"({"pending":1})",
                          R"({"pending":2,"agent_id":"other","wants":"access to fact domains"})"}));
  EXPECT_EQ(shell_->tooltips().back(), "Rodazavur Adure \u2014 2 access requests waiting");
}

TEST_F(Announcements, RefusalThatCannotBeRecordedIsNotAnnounced) {
  // One call has an agent id of 201 characters and the other a kind spelt with a capital S.
  // Neither is stored, so neither may leave an event, a tooltip or a notification.
  mcp_server::note_access_request(state_, std::string(201, 'x'), "scope", "full_rw", std::nullopt);
  mcp_server::note_access_request(state_, "agent", "Scope", "full_rw", std::nullopt);
  EXPECT_TRUE(events_->all().empty());
  EXPECT_TRUE(shell_->tooltips().empty());
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(Announcements, ClickingBringsTheWindowForwardAndOpensTheAccessView) {
  notifier_->answer = {true, "default"};
  // This call asks the notifier and acts on the answer before it returns, so the checks below need
  // no waiting.
  mcp_server::show_access_request_notification(mcp_server::access_request_notification({"a", "profile access"}),
                                               state_.app_handle, "a");
  EXPECT_EQ(shell_->presented(), 1);
  // Exactly one event is expected, and its payload is null.
  EXPECT_EQ(events_->named("open-agent-access"), (std::vector<Json>{nullptr}));

  // A notification closed without a click must change nothing, so both counts below stay at 1.
  notifier_->answer = {false, ""};
  mcp_server::show_access_request_notification(mcp_server::access_request_notification({"a", "profile access"}),
                                               state_.app_handle, "a");
  EXPECT_EQ(shell_->presented(), 1);
  EXPECT_EQ(events_->named("open-agent-access").size(), 1u);
}

TEST_F(Announcements, WithoutNotificationServiceOrTrayTheEventStillGoesOut) {
  // The shell is taken out of use but the fixture still holds it, so its empty list at the end
  // proves that it was not called.
  mcp_server::set_desktop_shell({});
  notifier_->fail_with = "The name org.freedesktop.Notifications was not provided by any .service files";
  testing::internal::CaptureStderr();
  // The recording notifier looks at its failure first, so this click is never reported and the
  // access view must stay closed.
  notifier_->answer = {true, "default"};
  mcp_server::show_access_request_notification(mcp_server::access_request_notification({"a\u00e9", "x"}),
                                               state_.app_handle, "a\u00e9");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Vellumark] Desktop notifications of access requests cannot be shown: The name "
            "org.freedesktop.Notifications was not provided by any .service files\n");
  EXPECT_TRUE(events_->named("open-agent-access").empty());
  // Every agent's request tries again; the console has heard of the cause.
  testing::internal::CaptureStderr();
  mcp_server::show_access_request_notification(mcp_server::access_request_notification({"b", "x"}),
                                               state_.app_handle, "b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // No agent is passed, so the event holds only the count; it goes out although there is no tray
  // to update.
  mcp_server::announce_access_requests(state_.app_handle, 3, std::nullopt);
  EXPECT_EQ(events_->named("access-request")[0].dump(), R"({"pending":3})");
  EXPECT_TRUE(shell_->tooltips().empty());
}

}  // namespace
