// The QUIC endpoint of device sync: one UDP socket, identity = the device's
// Ed25519 key, TLS 1.3 with both sides authenticated, ALPN per protocol, and
// an optional home relay through which peers without a direct path are
// reached. One I/O thread per endpoint runs every ngtcp2 call; the blocking
// methods below may be called from any other thread (never from a callback
// of this endpoint). Handles are shared: a Connection or Stream stays usable
// (failing cleanly) after the endpoint closes.
//
// Streams carry frames of at most 16 MiB (kMaxFrame) in device sync; the
// limit is the reader's: read_to_end refuses more than it was asked to take
// before holding it, and drops what the stream had buffered. What a peer
// can make a connection hold unread is bounded by its flow-control window;
// a connection closed on this side drops all of it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/transport/cancel.hpp"
#include "device_sync/transport/peer_addr.hpp"

namespace device_sync::transport {

inline constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

struct EndpointImpl;
struct ConnState;
struct StreamState;

// How a connection ended: an application close carries the peer's code and
// reason; anything else (idle timeout, TLS failure, endpoint closed) is a
// transport end with its description in `reason`.
struct CloseInfo {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;
};

class Stream {
 public:
  Stream(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> st);
  std::int64_t id() const;
  common::Result<void, std::string> write(std::string_view bytes);
  // Ends the sending half (after what was written).
  common::Result<void, std::string> finish();
  // Everything until the peer's finish; fails as soon as more than `limit`
  // bytes arrive (nothing beyond the limit is kept).
  common::Result<std::string, std::string> read_to_end(std::size_t limit);
  common::Result<std::string, std::string> read_exact(std::size_t count);
  // Up to `max` bytes, at least one unless the peer finished (then empty).
  common::Result<std::string, std::string> read_some(std::size_t max);
  // Waits until the peer acknowledged everything written and the finish, or
  // stopped the stream, or the connection ended.
  common::Result<void, std::string> wait_acknowledged();

 private:
  std::shared_ptr<EndpointImpl> ep_;
  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<StreamState> st_;
};

class Connection {
 public:
  Connection(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<ConnState> conn);
  // The peer's device id, proven by the handshake.
  const std::string& remote_id() const;
  const std::string& alpn() const;
  // The peer's address as this endpoint reaches it ("relay" when relayed).
  std::string path_description() const;
  bool relayed() const;
  common::Result<Stream, std::string> open_bi();
  common::Result<Stream, std::string> accept_bi();
  // Sends an application close with `code` and `reason` to the peer.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection ends and says how.
  CloseInfo closed();
  // How the connection ended, without waiting; nothing while it is open.
  std::optional<CloseInfo> ended() const;

 private:
  std::shared_ptr<EndpointImpl> ep_;
  std::shared_ptr<ConnState> conn_;
};

// What the endpoint knows of a peer from connections it has seen.
struct PeerInfo {
  std::optional<RelayUrl> relay_url;
  std::vector<SocketAddr> direct;
  std::string connection_type;  // "direct" or "relay"
  std::string debug;
};

struct EndpointOptions {
  identity::DeviceKey key;
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 0;
  std::vector<RelayUrl> relays;  // the first one that answers becomes home
  std::vector<std::string> alpns;  // protocols accepted from peers
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds direct_attempt{2'000};  // per direct address before the relay
  // Handshakes from peers not yet authenticated cost memory before anything
  // is known of them: they are capped per sender (an IPv4 address, an IPv6
  // /64, a peer through the relay) and in all, and given up after
  // `handshake_timeout`. Packets that would start one past a cap are dropped,
  // as a lost packet is; the peer's retransmission gets in once room is made.
  std::size_t max_pending_handshakes = 256;
  std::size_t max_pending_per_sender = 16;
  std::chrono::milliseconds handshake_timeout{5'000};
};

class Endpoint {
 public:
  static common::Result<std::shared_ptr<Endpoint>, std::string> bind(EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  std::string id() const;
  SocketAddr local_addr() const;
  // The addresses peers can dial: the interface addresses with the bound
  // port (loopback included when it is the only one).
  std::vector<SocketAddr> direct_addresses() const;
  // Waits up to `timeout` for the home relay; none when it did not come up.
  std::optional<RelayUrl> wait_home_relay(std::chrono::milliseconds timeout) const;
  std::optional<RelayUrl> home_relay() const;
  // Whether any relay was configured (direct addresses only otherwise).
  bool has_relays() const;
  std::optional<PeerInfo> peer_info(const std::string& device_id) const;

  // Dials the direct addresses first, then the relay.
  common::Result<Connection, std::string> dial(const PeerAddr& peer, const std::string& alpn,
                                                const CancellationToken& cancel = {});
  // The next incoming connection whose handshake completed; an error once
  // the endpoint closed or `cancel` fired.
  common::Result<Connection, std::string> accept(const CancellationToken& cancel);

  // The protocols later handshakes may pick (a router sets its table here).
  void set_accepted_alpns(std::vector<std::string> alpns);

  // Drops a datagram when it answers true (from, to): tests cut paths here.
  void set_drop_filter(std::function<bool(const SocketAddr& from, const SocketAddr& to)> filter);
  // How many endpoints this process has bound so far (diagnostics: a second
  // bind where one was expected shows up here).
  static std::size_t bind_count();
  // Bytes received on this endpoint's connections and not yet read
  // (diagnostics: what peers make it hold).
  std::size_t buffered_bytes() const;
  // Incoming handshakes begun and not yet finished (diagnostics: what
  // unauthenticated senders make it hold).
  std::size_t pending_handshakes() const;
  // Ends every connection and the I/O thread; idempotent.
  void close();

 private:
  explicit Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace device_sync::transport
