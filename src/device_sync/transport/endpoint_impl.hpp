// Inside of the endpoint, shared by endpoint.cpp (API, socket, relay client)
// and quic_conn.cpp (ngtcp2 connections). Invariant: every field below and
// every ngtcp2/GnuTLS call is used only with `mutex` held, on any thread;
// the I/O thread takes the same mutex for each datagram and timer. `cv` is
// notified on every change a blocked caller may wait for.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/quic_tls.hpp"
#include "device_sync/transport/udp_batch.hpp"

namespace device_sync::transport {

inline constexpr std::size_t kCidLen = 16;

struct StreamState {
  std::int64_t id = -1;
  std::string recv;
  std::size_t recv_pos = 0;
  bool fin_recv = false;
  bool reset_recv = false;
  std::deque<std::string> send_chunks;  // kept until acknowledged: ngtcp2 holds pointers into them
  std::uint64_t send_base = 0;          // stream offset of send_chunks.front()
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool closed = false;
  bool stopped = false;
  std::uint64_t consumed_pending = 0;
  std::size_t buffered() const { return recv.size() - recv_pos; }
  void drop_received() {
    std::string().swap(recv);
    recv_pos = 0;
  }
};

struct ConnState {
  EndpointImpl* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  TlsConnRef ref;
  TlsPeer peer;
  bool server = false;
  bool relayed = false;
  std::string relay_peer;  // the peer's id as the relay addresses it
  std::string relay_header;  // kForward + the peer's id bytes, made on first use
  SocketAddr remote;  // real, or the synthetic address of a relayed peer
  std::string alpn;
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  bool handshake_done = false;
  // An incoming handshake counted against its sender until it ends.
  std::optional<boost::asio::ip::address> pending_sender;
  // A relayed handshake also counts against the host its sender registered
  // with the relay from, when the relay said.
  std::optional<boost::asio::ip::address> pending_origin;
  bool dead = false;      // no more ngtcp2 calls; close_info says why
  bool closing = false;   // we sent a close and linger to repeat it
  bool flush_posted = false;
  CloseInfo close_info;
  std::string close_pkt;
  std::uint64_t consumed_pending = 0;
  std::unique_ptr<boost::asio::steady_timer> timer;
  ~ConnState();
};

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  EndpointOptions options;
  std::unique_ptr<TlsCredentials> cred;
  std::string id;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io};
  SocketAddr local;
  std::thread thread;
  std::array<std::uint8_t, 65536> rx_buf{};
  std::vector<std::uint8_t> tx_batch;
  SegmentSender sender;
  bool rx_burst = false;  // draining the socket: writes wait for the end of the burst
  std::set<std::shared_ptr<ConnState>> rx_dirty;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool closed = false;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  std::function<bool(const SocketAddr&, const SocketAddr&)> drop_filter;
  std::map<std::string, PeerInfo> peers;
  std::map<boost::asio::ip::address, std::size_t> pending_by_sender;
  std::size_t pending_total = 0;

  // Relay client: the home relay and the peers reached through it.
  std::optional<RelayUrl> relay_url;
  std::optional<SocketAddr> relay_addr;
  bool relay_registered = false;
  // The relay's last "registered": renewals that go unanswered past the
  // lease mean the relay is gone, and dials stop waiting on it.
  std::chrono::steady_clock::time_point relay_answered_at{};
  std::string relay_refusal;  // the relay's last refusal, said once
  std::unique_ptr<boost::asio::steady_timer> relay_timer;
  std::map<SocketAddr, std::string> synthetic_to_id;
  // Where the relay says each relayed peer registered from (its sender block).
  std::map<SocketAddr, boost::asio::ip::address> relay_origins;

  // quic_conn.cpp
  void on_quic_packet(const SocketAddr& from, const std::uint8_t* data, std::size_t len, bool relayed);
  std::shared_ptr<ConnState> new_client_conn(const std::string& expected_id, const SocketAddr& remote, bool relayed,
                                             const std::string& alpn, std::string& error);
  void write_loop(ConnState& c);
  void close_conn(ConnState& c, bool application, std::uint64_t code, std::string_view reason);
  void mark_dead(ConnState& c, CloseInfo info);
  void arm_timer(const std::shared_ptr<ConnState>& c);
  // Takes an incoming handshake off its sender's count (once).
  void release_pending(ConnState& c);

  // endpoint.cpp
  void send_datagram(const ConnState& c, const std::uint8_t* data, std::size_t len);
  SocketAddr synthetic_addr(const std::string& peer_id);
  SocketAddr synthetic_addr(const std::uint8_t* raw_id);  // 32 bytes
  void start_receive();
  void receive_burst();
  // Runs write_loop for `c` on the I/O thread soon (once, however often asked).
  void schedule_flush(const std::shared_ptr<ConnState>& c);
  void handle_datagram(const SocketAddr& from, const std::uint8_t* data, std::size_t n);
  // Sends `len` bytes as datagrams of `seg` bytes (the last may be shorter),
  // in one segmented send (GSO) while the kernel takes those.
  void send_segments(const ConnState& c, const std::uint8_t* data, std::size_t len, std::size_t seg);
  const std::string& relay_header(ConnState& c);
  void relay_hello();
};

std::uint64_t now_ns();

}  // namespace device_sync::transport
