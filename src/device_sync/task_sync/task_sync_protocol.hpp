// Task exchange with a paired device: the puller receives all the server's
// tasks, task tombstones and outcomes in one frame and merges them into its
// own store; the server only reads. Unpaired or revoked peers are closed
// with code 1 "not a paired device" before anything is read.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "db/tasks/task_sync_merge.hpp"
#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync::task_sync {

inline constexpr const char* kTaskSyncAlpn = "rodazavur-adure/task-sync/1";

using TaskSyncStats = db::TaskSyncStats;

common::Result<void, std::string> handle_task_sync_request(transport::Connection conn, const std::string& db_path);

// The pull with a given endpoint and this device's id.
common::Result<TaskSyncStats, std::string> sync_tasks_on(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                         const std::string& own_device_id, const std::string& db_path,
                                                         const std::string& vault_root, const std::string& device_id);
// The pull through the running service.
common::Result<TaskSyncStats, std::string> sync_tasks_with_device(const std::string& db_path,
                                                                  const std::string& vault_root,
                                                                  const std::string& device_id);

class TaskSyncProtocol : public transport::ProtocolHandler {
 public:
  explicit TaskSyncProtocol(std::string db_path) : db_path_(std::move(db_path)) {}
  std::string debug() const override;
  common::Result<void, std::string> accept(transport::Connection conn) override;

 private:
  std::string db_path_;
};

}  // namespace device_sync::task_sync
