// A request from a later launch to the holder of the single-instance lock
// (single_instance.hpp), such as "show your window". The holder listens on an
// abstract-namespace Unix stream socket named beside its lock
// ("<lock name>.request"), so it is as private to this user and this base
// folder as the lock, and vanishes with the holder however it ends. A later
// launch connects, writes one short line and closes. The holder hears only
// processes of its own user (the peer's credentials are checked): abstract
// names carry no file permissions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {

inline constexpr std::string_view kShowWindowRequest = "show";

// The holder's listening socket (close-on-exec, non-blocking), or why it
// cannot listen (another process already listens on the name, ...).
common::Result<int, std::string> listen_for_instance_requests(const std::string& lock_name);

// The request of one connection waiting on `listener`: nullopt when none
// waits; an empty text when the peer is another user or sent no line within
// a fifth of a second (the connection is closed either way).
std::optional<std::string> accept_instance_request(int listener);

// Sends `request` (one line, at most 64 bytes) to the holder of `lock_name`;
// an error when nobody listens there.
common::Result<void, std::string> send_instance_request(const std::string& lock_name, std::string_view request);

}  // namespace platform
