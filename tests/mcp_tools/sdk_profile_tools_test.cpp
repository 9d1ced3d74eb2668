// The profile and sync-status tools through the real client: the profile
// updated by an agent and its file's exact content (keys an agent chose
// cannot break the front matter), the summary read back, and the sync
// report's sentence from the device-sync report.
#include <gtest/gtest.h>

#include "db/watch_roots.hpp"
#include "device_sync/status/report.hpp"
#include "mcp_tools/sync_status_tool.hpp"
#include "ingestion/watcher/profile_file.hpp"
#include "sdk_work_tools_fixture.hpp"

namespace {

using common::Json;
using work_tools_test::SdkWorkTools;

// Sends ordered batches of tool calls through the client and checks the replies against what the
// calls leave behind: the profile file, agent log entries and change events. A test connects an
// agent to get a token, passes run_calls an array and reads out[i] as the reply to call i, so a
// later call sees what an earlier one stored. The profile tests look at profile.md in the vault
// folder, once as a file compared byte for byte and once as a path that is blocked. The sync test
// installs its report function before it calls the tool.
TEST_F(SdkWorkTools, AnAgentUpdatesTheProfileAndItsFileShowsExactlyThat) {
  const std::string token = connect("profile-agent");
  Json metadata = Json::object();
  metadata["role"] = "Engineer";
  metadata["team"] = "Core";
  metadata["years"] = 7;
  // Written bare, these three keys would change the front matter: the line break would start a
  // second `type` entry, `#` would open a comment and `- ` a list item.
  metadata["evil: key\ntype"] = "injected";
  metadata["# note"] = "hidden";
  metadata["- item"] = "listed";
  metadata["about"] = "Hi";
  // The order matters: the first summary shows the untouched profile and the third call shows the
  // update. The last two calls must be refused and leave no trace in the counts checked below.
  Json out = run_calls(token, Json::array({call("fetch_profile_summary"),
                                           call("update_profile", {{"display_name", "Night Owl"}, {"metadata", metadata}}),
                                           call("fetch_profile_summary"),
                                           call("update_profile", Json::object()),
                                           call("update_profile", {{"display_name", 5}})}));
  EXPECT_EQ(text_of(out[0]), "Profile: My Profile\nPersona Anchors / Details:\n{}");

  ASSERT_FALSE(out[1].contains("isError")) << out[1].dump();
  EXPECT_EQ(out[1]["structuredContent"]["display_name"], "Night Owl");
  EXPECT_TRUE(text_of(out[1]).starts_with("Profile updated successfully.\n\n")) << text_of(out[1]);
  const std::string file = test_support::read_file(vault_.dir().path() / "profile.md");
  // The number `years` has no line here although the summary still returns it, and `about` becomes
  // the text below the closing fence. `focus_areas` is written empty though the agent did not send
  // it. From `team` on, the keys keep their insertion order.
  EXPECT_EQ(file,
            "---\n"
            "type: User_Profile\n"
            "display_name: \"Night Owl\"\n"
            "role: \"Engineer\"\n"
            "focus_areas: \"\"\n"
            "team: \"Core\"\n"
            "\"evil: key\\ntype\": \"injected\"\n"
            "\"# note\": \"hidden\"\n"
            "\"- item\": \"listed\"\n"
            "\n"
            "# Rodazavur Adure uses this file to know who you are \u2014 connected agents read it\n"
            "# before answering questions about you. `role` and `focus_areas` are\n"
            "# suggestions; add any other field you want. Write freely below about\n"
            "# yourself, then save \u2014 Rodazavur Adure picks up the change automatically.\n"
            "---\n"
            "\n"
            "Hi\n");
  // Read back as YAML, the agent's keys are keys again, and nothing else.
  auto front = ingestion::yaml_to_json(file.substr(4, file.find("\n---\n", 4) - 4));
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ((*front)["type"], "User_Profile");
  EXPECT_EQ((*front)["evil: key\ntype"], "injected");
  EXPECT_EQ((*front)["# note"], "hidden");
  EXPECT_EQ((*front)["- item"], "listed");
  // Eight keys are type, display_name, role, focus_areas, team and the three awkward ones; a key
  // that had split in two would raise the count.
  EXPECT_EQ(front->size(), 8u) << front->dump();

  // The prefix is exactly 50 characters long and ends in the indent of the first metadata line, so
  // filled metadata is printed over several lines where the empty object was `{}`.
  EXPECT_EQ(text_of(out[2]).substr(0, 50), "Profile: Night Owl\nPersona Anchors / Details:\n{\n  ");
  EXPECT_EQ(out[2]["structuredContent"]["metadata"]["years"], 7);
  // The client speaks 2025-11-25: a refusal is a failed tool result.
  EXPECT_EQ(out[3].value("isError", false), true) << out[3].dump();
  EXPECT_NE(text_of(out[3]).find("Provide at least one of 'display_name' or 'metadata'"), std::string::npos);
  EXPECT_EQ(out[4].value("isError", false), true) << out[4].dump();
  EXPECT_NE(text_of(out[4]).find("'display_name' must be a string (got 5)"), std::string::npos) << out[4].dump();
  // Three update calls leave one entry, because the refused ones are not logged as responses.
  EXPECT_EQ(log_responses("update_profile"), std::vector<std::string>{"Success: profile updated"});
  EXPECT_EQ(log_responses("fetch_profile_summary"),
            (std::vector<std::string>{"Returned: profile summary for 'My Profile'",
                                      "Returned: profile summary for 'Night Owl'"}));
  const auto changes = vault_changes("update_profile");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["areas"], Json::array({"entities", "graph"}));
}

TEST_F(SdkWorkTools, AnUnwritableVaultStillUpdatesTheProfile) {
  const std::string token = connect("profile-agent");
  // A directory takes the place of the file, and its child keeps it non-empty, so a plain remove
  // cannot clear the way for a write.
  std::filesystem::create_directories(vault_.dir().path() / "profile.md" / "in-the-way");
  // An empty object and an empty string still count as given, unlike the call without arguments in
  // the test above, which is refused.
  Json out = run_calls(token, Json::array({call("update_profile", {{"metadata", Json::object()}, {"display_name", ""}})}));
  ASSERT_FALSE(out[0].contains("isError")) << out[0].dump();
  EXPECT_EQ(out[0]["structuredContent"]["display_name"], "");
  EXPECT_EQ(vault_changes("update_profile").size(), 1u);
  EXPECT_EQ(events_->named("mcp-agent-log").back()["arguments"], "display_name=set(\"\"), metadata=true");
}

TEST_F(SdkWorkTools, TheSyncReportSaysSyncIsOffAndNamesTheFoldersLeftOut) {
  mcp_tools::set_sync_status_report(device_sync::status::report);
  const std::string token = connect("sync-agent");
  test_support::TempDir first, second, third;
  // One of the three folders syncs, so 3 - 1 = 2 are reported as left out.
  for (const auto* dir : {&first, &second, &third}) ASSERT_TRUE(db::add_watch_root(db(), dir->str()).ok());
  Json out = run_calls(token, Json::array({call("get_sync_status")}));
  const std::string summary = "Device sync is off and no devices are paired.";
  EXPECT_EQ(text_of(out[0]),
            summary + " 2 additional watched folder(s) are not synced (only the first folder syncs).");
  const Json& report = out[0]["structuredContent"];
  EXPECT_EQ(report["state"], "off");
  EXPECT_EQ(report["unsynced_roots"].size(), 2u);
  // The log keeps the first sentence alone; the part about folders goes to the agent only.
  EXPECT_EQ(log_responses("get_sync_status"), std::vector<std::string>{"Returned: " + summary});
}

}  // namespace
