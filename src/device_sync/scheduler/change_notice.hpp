// The change notice: after a local change (a file in the sync folder, a
// task, a fact, a posting) this device tells every paired device it reaches
// that it changed, so that device pulls within seconds instead of at its
// next full pass. The notice is a pull of one empty frame under its own
// protocol: the dial proves who sends it, and a notice from a device that
// is not paired (or revoked) is closed with code 1 "not a paired device"
// and wakes nothing.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync::scheduler {

inline constexpr const char* kChangeNoticeAlpn = "rodazavur-adure/change-notice/1";
// Changes are sent once they have been quiet this long (a burst of writes
// makes one notice), and at the latest this long after the first.
inline constexpr std::chrono::milliseconds kNoticeQuiet{150};
inline constexpr std::chrono::milliseconds kNoticeLongest{300};

// Tells one paired device; blocks for the dial.
common::Result<void, std::string> send_change_notice(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                     const std::string& db_path, const std::string& device_id);
// Tells every paired, unrevoked device, side by side; returns at once.
void announce_change(const std::string& db_path);

class ChangeNoticeProtocol : public transport::ProtocolHandler {
 public:
  explicit ChangeNoticeProtocol(std::string db_path) : db_path_(std::move(db_path)) {}
  std::string debug() const override;
  common::Result<void, std::string> accept(transport::Connection conn) override;

 private:
  std::string db_path_;
};

}  // namespace device_sync::scheduler
