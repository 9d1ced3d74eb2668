// The one-answer pull shared by the task and records exchanges: the pulling
// device opens one stream, finishes its sending half without writing, and
// reads one frame: u32 little-endian N, then N bytes of JSON. An announced N
// above 16 MiB is refused before anything of the payload is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "device_sync/transport/endpoint.hpp"

namespace device_sync::pull {

inline constexpr std::uint32_t kFrameCap = 16'777'216;

// "{what} payload exceeds the 16777216-byte cap (announced {n} bytes)".
std::string cap_message(std::string_view what, std::uint64_t announced);

// The serving side on an accepted connection: takes the peer's stream,
// ignores whatever it sends, then writes the frame, finishes and waits
// until the peer has the whole stream. The puller closes with code 0
// "done" once it has read the frame, and that close may overtake the
// finish or the puller's last acknowledgement: such an end is an answer
// taken, not a failure.
common::Result<transport::Stream, std::string> accept_request(transport::Connection& conn);
common::Result<void, std::string> answer(transport::Connection& conn, transport::Stream& stream,
                                         std::string_view json);

// The pulling side: the frame's payload bytes. Errors read
// "reading {what} length: ...", the cap message, "reading {what} payload: ...".
common::Result<std::string, std::string> fetch(transport::Connection& conn, std::string_view what);

}  // namespace device_sync::pull
