// Pairing two computers of the user. The offer opens the five-minute window
// and shows a code carrying this device's id, relay, a one-time secret and
// its direct addresses; the other computer's pair_device dials it, proves
// the secret and records this device only once this one has accepted. Both
// steps need device sync running.
#pragma once

#include <optional>
#include <string>

#include "desktop/commands/frame.hpp"

namespace desktop::commands {

inline constexpr int kPairingOfferSecs = 300;

// {pairing_code, expires_in_secs: 300}.
Reply start_device_pairing();
// {device_id}; nothing is recorded when the other computer refuses.
Reply pair_device(const std::string& db_path, const std::string& code, const std::optional<std::string>& label);
Reply unpair_device(const std::string& db_path, const std::string& device_id);
// Revoked devices included, newest pairing first.
Reply list_paired_devices(const std::string& db_path);

// The rows of the command table: the frame, then the body above.
Reply start_device_pairing(const Args& args, const CallEnv& env);
Reply pair_device(const Args& args, const CallEnv& env);
Reply unpair_device(const Args& args, const CallEnv& env);
Reply list_paired_devices(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
