// The agent access bodies: tokens shown once, scopes, and the access-request
// decisions with their whole error texts, the "access-request" event and the
// tray tooltip.
#include "desktop/commands/agents.hpp"

#include <gtest/gtest.h>

#include "db/access_requests/requests.hpp"
#include "../mcp_server/agent_server_fixture.hpp"
#include "body_fixture.hpp"
#include "desktop/commands/facts.hpp"

namespace {

using common::Json;
using desktop_test::err;
using desktop_test::ok;
namespace cmd = desktop::commands;

// Every body here runs against a fresh database while two recorders catch its side effects: shell_
// keeps the tray tooltips, and events_ keeps what is sent through app_.
class AgentCommands : public desktop_test::BodyDb {
 protected:
  void SetUp() override {
    // This override hides the base SetUp, so it has to call it: without the schema every body
    // would fail on a missing table.
    BodyDb::SetUp();
    mcp_server::set_desktop_shell(shell_);
  }
  // The shell is handed to a free function and so outlives the fixture; passing an empty one keeps
  // later tests from reporting to this recorder.
  void TearDown() override { mcp_server::set_desktop_shell({}); }
  std::string request(const std::string& agent, const std::string& kind, const std::string& target) {
    EXPECT_TRUE(db::access_requests::record(db(), agent, kind, target, std::nullopt).ok());
    auto pending = db::access_requests::list_pending(db()).value();
    // Taking the front as the request just recorded relies on the newest being listed first. With
    // two pending, the second call must return the id of "cursor", not of "claude".
    return pending.front()["id"].get<std::string>();
  }
  std::vector<std::string> access_events() const {
    std::vector<std::string> out;
    for (const auto& payload : events_.named("access-request")) out.push_back(payload.dump());
    return out;
  }

  std::shared_ptr<agent_server_test::RecordingShell> shell_ = std::make_shared<agent_server_test::RecordingShell>();
  agent_server_test::EventLog events_;
  // The lambda holds this and writes to events_, so app_ must not be used after the fixture is
  // gone.
  common::AppHandle app_{[this](std::string_view name, const Json& payload) { events_.add(name, payload); }};
};

TEST_F(AgentCommands, TokenIsShownOnceAndListedOnlyByItsDigest) {
  EXPECT_EQ(ok(cmd::get_agent_ever_connected(db())), false);
  const std::string token = ok(cmd::create_agent_token(db(), "claude", std::string("laptop"))).get<std::string>();
  ASSERT_EQ(token.size(), 43u);
  // These are the characters of URL-safe base64, and the search also refuses the padding sign '='.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto tokens = ok(cmd::list_agent_tokens(db()));
  ASSERT_EQ(tokens.size(), 1u);
  const std::string token_id = tokens[0]["token_id"].get<std::string>();
  EXPECT_EQ(token_id.size(), 64u);
  // Searching the dump of the whole list catches the token in whichever field it might turn up.
  EXPECT_EQ(tokens.dump().find(token), std::string::npos);
  // An unknown id is answered with null just like a real one, so the answer does not tell whether
  // a token was revoked.
  EXPECT_TRUE(ok(cmd::revoke_agent_token(db(), "no-such-token")).is_null());
  EXPECT_TRUE(ok(cmd::revoke_agent_token(db(), token_id)).is_null());
  // Revoking marks the row and keeps it in the list; it is the scope deletion below that takes the
  // agent's tokens away, revoked ones included.
  EXPECT_FALSE(ok(cmd::list_agent_tokens(db()))[0]["revoked_at"].is_null());

  auto scope = ok(cmd::update_agent_scope(db(), "claude", true, false, true));
  EXPECT_EQ(scope["profile_scope"], true);
  EXPECT_EQ(scope["communication_scope"], false);
  EXPECT_EQ(scope["full_rw_scope"], true);
  EXPECT_EQ(ok(cmd::list_agent_scopes(db())).size(), 1u);
  EXPECT_TRUE(ok(cmd::delete_agent_scope(db(), "claude")).is_null());
  EXPECT_TRUE(ok(cmd::list_agent_scopes(db())).empty());
  EXPECT_TRUE(ok(cmd::list_agent_tokens(db())).empty());
}

TEST_F(AgentCommands, DecisionsAnnounceTheNewCountAndRefusalsAnnounceNothing) {
  // Both requests go straight into storage, past the commands, so no event has been sent by the
  // time the list is read.
  const std::string scope_request = request("claude", "scope", "communication");
  const std::string domain_request = request("cursor", "fact_domain", "");
  // Listing brings the tooltip up to date but sends no event.
  EXPECT_EQ(ok(cmd::list_access_requests(db(), app_)).size(), 2u);
  EXPECT_EQ(shell_->tooltips().back(), "Rodazavur Adure \u2014 2 access requests waiting");
  EXPECT_TRUE(access_events().empty());

  // A domain of blanks counts as no choice. The refusal leaves the request pending, which is why
  // the next approval with the same id succeeds.
  EXPECT_EQ(err(cmd::approve_access_request(db(), domain_request, std::string("  "), app_)),
            "Query execution failed: choose which fact domain to grant");
  // The domain is stored in lower case: "Health" is granted as "health".
  auto granted = ok(cmd::approve_access_request(db(), domain_request, std::string("Health"), app_));
  EXPECT_EQ(granted.dump(), R"({"status":"approved","agent_id":"cursor","granted":"fact domain(s): health"})");
  EXPECT_EQ(shell_->tooltips().back(), "Rodazavur Adure \u2014 1 access request waiting");
  EXPECT_TRUE(ok(cmd::deny_access_request(db(), scope_request, app_)).is_null());
  EXPECT_EQ(shell_->tooltips().back(), "Rodazavur Adure");
  // The decisions are crossed: the denied request is approved and the approved one denied. Both
  // calls run while the list is built, before the first text is checked.
  for (const auto& again : {cmd::approve_access_request(db(), scope_request, std::nullopt, app_),
                            cmd::deny_access_request(db(), domain_request, app_)})
    EXPECT_EQ(err(again), "Query execution failed: that request has already been decided");
  // Five decisions were tried and two went through, leaving 1 and then 0 pending; the three
  // refusals add no payload.
  EXPECT_EQ(access_events(), (std::vector<std::string>{R"({"pending":1})", R"({"pending":0})"}));
}

// The decisions show the storage text whole (paths included); the other
// bodies show its display form, with the user's folders hidden.
TEST_F(AgentCommands, DecisionsShowStorageTextsWholeOtherBodiesHidePaths) {
  const std::string folder = "/home/someone/Private/notes";
  const std::string domain_request = request("cursor", "fact_domain", "");
  const std::string whole = "Query execution failed: 'domain' must be letters, digits, '_' or '-' (max 40 chars), got '" +
                            folder + "'";
  EXPECT_EQ(err(cmd::approve_access_request(db(), domain_request, folder, app_)), whole);
  EXPECT_EQ(err(cmd::set_agent_fact_domains(db(), "cursor", {folder})),
            "Query execution failed: 'domain' must be letters, digits, '_' or '-' (max 40 chars), got '<path>'");
  EXPECT_TRUE(access_events().empty());
  // The refused approval did not use up the request.
  EXPECT_EQ(ok(cmd::list_access_requests(db(), app_)).size(), 1u);
}

}  // namespace
