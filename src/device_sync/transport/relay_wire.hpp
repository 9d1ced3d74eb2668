// The relay's datagram format, one UDP datagram per message, first byte the
// kind. Endpoints register by proving their key: hello with the id, the
// relay's challenge, the signature of kRelayContext + challenge. The relay
// then forwards opaque QUIC packets between registered ids and tags each
// with the sender's authenticated id, so a peer cannot pose as another.
//   'H' id[32]                 endpoint -> relay   hello
//   'C' nonce[32]              relay -> endpoint   challenge
//   'A' id[32] sig[64]         endpoint -> relay   answer
//   'K'                        relay -> endpoint   registered
//   'R' reason...              relay -> endpoint   registration refused (text)
//   'F' dst[32] packet...      endpoint -> relay   forward
//   'D' src[32] packet...      relay -> endpoint   delivery
//   'O' src[32] block[16]      relay -> endpoint   where src registered from (its
//                                                  IPv4 address, mapped, or IPv6
//                                                  /64), ahead of each delivery of a
//                                                  handshake packet
// Registrations last kRelayLease unless renewed by a new hello; the relay
// then forgets them.
#pragma once

#include <chrono>
#include <string_view>

namespace device_sync::transport::relay_wire {

inline constexpr char kHello = 'H';
inline constexpr char kChallenge = 'C';
inline constexpr char kAnswer = 'A';
inline constexpr char kRegistered = 'K';
inline constexpr char kRefused = 'R';
inline constexpr char kForward = 'F';
inline constexpr char kDelivery = 'D';
inline constexpr char kOrigin = 'O';
inline constexpr std::string_view kRelayContext = "rodazavur-adure relay registration v1";
inline constexpr std::chrono::seconds kRelayLease{30};
inline constexpr std::chrono::seconds kRenewEvery{10};

}  // namespace device_sync::transport::relay_wire
