// A sender of QUIC handshakes that never finish: each one is a real first
// packet (a fresh connection id and a ClientHello, as any client sends)
// from a UDP socket of the caller's, and nothing is ever answered after it.
// For the tests and benchmarks of what such senders make an endpoint hold.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/transport/peer_addr.hpp"
#include "device_sync/transport/quic_tls.hpp"

namespace unfinished_handshakes {

namespace transport = device_sync::transport;

class Opener {
 public:
  Opener() : cred_(transport::TlsCredentials::from_key(device_sync::identity::generate()).value()) {}

  // Sends the first packet of a new handshake with `to` from `socket`;
  // false when none could be made or sent.
  bool open_one(boost::asio::ip::udp::socket& socket, const transport::SocketAddr& to, const std::string& alpn) {
    const std::string packet = first_packet(socket.local_endpoint(), to, alpn);
    if (packet.empty()) return false;
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(packet), to, 0, ec);
    return !ec;
  }

  // The first packet of a new handshake from `local` with `to`; empty when
  // none could be made.
  std::string first_packet(const transport::SocketAddr& local, const transport::SocketAddr& to,
                           const std::string& alpn) {
    Holder holder;
    holder.ref.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Holder*>(ref->user_data)->conn; };
    holder.ref.ref.user_data = &holder;
    holder.ref.peer = &holder.peer;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    randombytes_buf(dcid.data, dcid.datalen);
    scid.datalen = 16;
    randombytes_buf(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    params.initial_max_data = 1 << 20;
    ngtcp2_callbacks cb = transport::quic_crypto_callbacks(false);
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      randombytes_buf(cid->data, len);
      cid->datalen = len;
      randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(to.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(to.size());
    if (ngtcp2_conn_client_new(&holder.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, &holder) != 0)
      return {};
    auto session = transport::make_tls_session(false, *cred_, {alpn}, &holder.ref);
    if (!session) return {};
    holder.tls = *session;
    ngtcp2_conn_set_tls_native_handle(holder.conn, holder.tls);
    std::array<std::uint8_t, 1500> packet{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(holder.conn, &ps.path, &pi, packet.data(), packet.size(), now_ns());
    if (n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(packet.data()), static_cast<std::size_t>(n));
  }

 private:
  struct Holder {
    transport::TlsConnRef ref;
    transport::TlsPeer peer;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ~Holder() {
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
  };
  static std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  std::unique_ptr<transport::TlsCredentials> cred_;
};

}  // namespace unfinished_handshakes
