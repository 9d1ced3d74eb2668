// get_sync_status through the real client with device sync's own report: a
// paired device whose last run failed shows in the report and its sentence,
// and a program without the report answers with the tool's error.
#include <gtest/gtest.h>

#include "db/paired_devices.hpp"
#include "device_sync/status/record.hpp"
#include "device_sync/status/report.hpp"
#include "mcp_tools/sync_status_tool.hpp"
#include "sdk_work_tools_fixture.hpp"

namespace {

using common::Json;
using work_tools_test::SdkWorkTools;

TEST_F(SdkWorkTools, TheSyncReportShowsAPairedDeviceAndItsFailedRun) {
  mcp_tools::set_sync_status_report(device_sync::status::report);
  const std::string device(64, 'e');
  ASSERT_TRUE(db::upsert_paired_device(db(), device, std::string("desk"), std::nullopt, std::nullopt).ok());
  device_sync::status::record_tasks(db(), "/v", device, common::Err(std::string("peer closed the stream")));
  const std::string token = connect("sync-agent");
  Json out = run_calls(token, Json::array({call("get_sync_status")}));
  EXPECT_EQ(text_of(out[0]), "Device sync is off (1 paired device(s)).");
  const Json& report = out[0]["structuredContent"];
  EXPECT_EQ(report, device_sync::status::report(db()).value());
  EXPECT_EQ(report["devices"][0]["device"], "eeeeeeee");
  EXPECT_EQ(report["devices"][0]["last_runs"]["tasks"]["error"], "peer closed the stream");
  EXPECT_EQ(report["any_problem"], true);
}

TEST_F(SdkWorkTools, WithoutDeviceSyncTheSyncStatusToolAnswersWithItsError) {
  mcp_tools::set_sync_status_report(nullptr);
  const std::string token = connect("sync-agent");
  Json out = run_calls(token, Json::array({call("get_sync_status")}));
  EXPECT_EQ(out[0]["isError"], true);
  EXPECT_EQ(text_of(out[0]), "Failed to read sync status: device sync is not part of this program");
  EXPECT_EQ(log_responses("get_sync_status"),
            std::vector<std::string>{"Error: device sync is not part of this program"});
}

}  // namespace
