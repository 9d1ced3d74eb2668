// Records exchange with a paired device: facts with their tombstones, job
// postings with their linked documents and tombstones, and provenance marks,
// in one frame the puller checks whole before merging anything. Unpaired or
// revoked peers are closed with code 1 "not a paired device"; a payload over
// the frame cap is not sent but closed with code 2 "records payload too large".
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "db/records_sync/payload.hpp"
#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync::records_sync {

inline constexpr const char* kRecordsSyncAlpn = "rodazavur-adure/records-sync/1";

using RecordsSyncStats = db::records_sync::RecordsSyncStats;

common::Result<void, std::string> handle_records_sync_request(transport::Connection conn, const std::string& db_path,
                                                              const std::string& watch_root);

// The pull with a given endpoint and this device's id.
common::Result<RecordsSyncStats, std::string> sync_records_on(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                              const std::string& own_device_id,
                                                              const std::string& db_path,
                                                              const std::string& vault_root,
                                                              const std::string& device_id);
// The pull through the running service.
common::Result<RecordsSyncStats, std::string> sync_records_with_device_inner(const std::string& db_path,
                                                                             const std::string& vault_root,
                                                                             const std::string& device_id);

class RecordsSyncProtocol : public transport::ProtocolHandler {
 public:
  RecordsSyncProtocol(std::string db_path, std::string watch_root)
      : db_path_(std::move(db_path)), watch_root_(std::move(watch_root)) {}
  std::string debug() const override;
  common::Result<void, std::string> accept(transport::Connection conn) override;

 private:
  std::string db_path_;
  std::string watch_root_;
};

}  // namespace device_sync::records_sync
