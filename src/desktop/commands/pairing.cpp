/*
 * Answers the desktop's pairing commands by handing them to device sync or to the paired-devices
 * store and turning the outcome into a Reply. The overloads taking Args and CallEnv are thin
 * frames: where a database is needed they fetch its path from the context, then unpack the
 * arguments and call the overload that does the work. Starting an offer touches no database here,
 * so its frame ignores both parameters.
 */
#include "desktop/commands/pairing.hpp"

#include "db/paired_devices.hpp"
#include "device_sync/pairing.hpp"

namespace desktop::commands {

using common::Json;

Reply start_device_pairing() {
  auto code = device_sync::pairing::start_device_pairing();
  if (!code) return common::Err(code.error());
  Json offer = Json::object();
  offer["pairing_code"] = std::move(*code);
  // The lifetime comes from kPairingOfferSecs (300) and is not read back from the offer, so the
  // constant has to agree with the window device sync keeps.
  offer["expires_in_secs"] = kPairingOfferSecs;
  return offer;
}

Reply pair_device(const std::string& db_path, const std::string& code, const std::optional<std::string>& label) {
  auto device_id = device_sync::pairing::pair_with_code(db_path, code, label);
  if (!device_id) return common::Err(device_id.error());
  Json result = Json::object();
  result["device_id"] = std::move(*device_id);
  return result;
}

Reply unpair_device(const std::string& db_path, const std::string& device_id) {
  return db_reply(db::revoke_paired_device(db_path, device_id));
}

Reply list_paired_devices(const std::string& db_path) {
  return db_reply(db::list_paired_devices(db_path));
}

Reply start_device_pairing(const Args&, const CallEnv&) { return start_device_pairing(); }

Reply pair_device(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  // Without a database path the command ends here, before the code is used.
  if (!db_path) return common::Err(std::move(db_path).error());
  return pair_device(*db_path, args.text("code"), args.opt_text("label"));
}

Reply unpair_device(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return unpair_device(*db_path, args.text("deviceId"));
}

Reply list_paired_devices(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return list_paired_devices(*db_path);
}


}  // namespace desktop::commands
