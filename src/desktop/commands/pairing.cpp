#include "desktop/commands/pairing.hpp"

#include "db/paired_devices.hpp"
#include "device_sync/pairing.hpp"

namespace desktop::commands {

using common::Json;

BodyResult start_device_pairing() {
  auto code = device_sync::pairing::start_device_pairing();
  if (!code) return common::Err(code.error());
  Json offer = Json::object();
  offer["pairing_code"] = std::move(*code);
  offer["expires_in_secs"] = kPairingOfferSecs;
  return offer;
}

BodyResult pair_device(const std::string& db_path, const std::string& code, const std::optional<std::string>& label) {
  auto device_id = device_sync::pairing::pair_with_code(db_path, code, label);
  if (!device_id) return common::Err(device_id.error());
  Json result = Json::object();
  result["device_id"] = std::move(*device_id);
  return result;
}

BodyResult unpair_device(const std::string& db_path, const std::string& device_id) {
  return json_or_display(db::revoke_paired_device(db_path, device_id));
}

BodyResult list_paired_devices(const std::string& db_path) {
  return json_or_display(db::list_paired_devices(db_path));
}

}  // namespace desktop::commands
