// The ngtcp2 side of the endpoint: connection set-up on both sides, the
// callbacks, the packet write loop and the timers. Everything here runs with
// EndpointImpl::mutex held (see endpoint_impl.hpp).
//
// Write loop invariants: a stream's bytes stay in send_chunks until the
// peer acknowledges them (ngtcp2 retransmits from our memory); `sent` only
// moves forward by what ngtcp2 accepted; the finish goes out with (or after)
// the last byte. Flow-control credit is returned only as the reader takes
// bytes, so a slow reader holds the sender back instead of our memory.
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_sync/transport/endpoint_impl.hpp"

namespace device_sync::transport {

namespace {

// Receive limits per stream and per connection. The connection limit equals four full stream
// windows, so four streams left unread can use up the credit of all the others.
constexpr std::uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 32 * 1024 * 1024;
constexpr std::size_t kMaxPacket = 1500;   // room for one packet; ngtcp2 keeps within its own payload limit
constexpr std::size_t kBatchPackets = 32;  // per segmented send (the kernel takes up to 64)

ConnState& state(void* user_data) { return *static_cast<ConnState*>(user_data); }

// Called by the ngtcp2 crypto helper from inside TLS to find the connection. The cast relies on
// the ngtcp2 reference being the first member of TlsConnRef; a reference without a peer yields
// null.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return reinterpret_cast<TlsConnRef*>(ref)->peer ? static_cast<ConnState*>(ref->user_data)->conn : nullptr;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// Runs when ngtcp2 wants another connection id to offer the peer. The id must be routable in
// by_cid before the peer uses it, or packets carrying it would look like those of an unknown
// connection.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  ConnState& c = state(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  const std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c.cids.push_back(key);
  // by_cid needs the shared owner, but the callback has only a raw pointer, hence the search. If
  // the connection is not in conns yet nothing is found, and register_conn later maps the id from
  // c.cids.
  for (const auto& owner : c.ep->conns)
    if (owner.get() == &c) c.ep->by_cid[key] = owner;
  return 0;
}

// Only the route is dropped; the id stays in c.cids. mark_dead copes with that by checking the
// owner of each route before erasing it.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState& c = state(user_data);
  c.ep->by_cid.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
  return 0;
}

// Finds or creates the state of a stream. A new stream opened by the peer is also queued in
// incoming_streams, and that shared pointer keeps it readable even after stream_close_cb has taken
// it out of c.streams.
std::shared_ptr<StreamState> stream_for(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  if (it != c.streams.end()) return it->second;
  auto st = std::make_shared<StreamState>();
  st->id = id;
  c.streams.emplace(id, st);
  if (!ngtcp2_conn_is_local_stream(c.conn, id)) c.incoming_streams.push_back(st);
  return st;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  ConnState& c = state(user_data);
  c.handshake_done = true;
  c.alpn = selected_alpn(c.tls);
  PeerInfo& info = c.ep->peers[c.peer.remote_id];
  if (c.relayed) {
    info.relay_url = c.ep->relay_url;
    info.connection_type = "relay";
  } else {
    info.direct.push_back(c.remote);
    // The same peer may connect again from the same address, so the list is brought back to sorted
    // and unique after each append.
    normalize_addresses(info.direct);
    info.connection_type = "direct";
  }
  if (c.server) {
    // The peer has now finished its handshake, so it stops counting against the caps for pending
    // ones. Only then is the connection queued in incoming, with the shared owner looked up
    // because the callback has a raw pointer.
    c.ep->release_pending(c);
    for (const auto& owner : c.ep->conns)
      if (owner.get() == &c) c.ep->incoming.push_back(owner);
  }
  c.ep->cv.notify_all();
  return 0;
}

// Appends the bytes but returns no credit to the peer here; write_loop does that from the
// consumed_pending counters. A final frame may carry no data, in which case only the end mark
// changes.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
  ConnState& c = state(user_data);
  auto st = stream_for(c, id);
  st->recv.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_recv = true;
  c.ep->cv.notify_all();
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  ConnState& c = state(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  StreamState& st = *it->second;
  st.acked = std::max(st.acked, offset + len);
  // Frees whole chunks only. With chunks of 100 and 50 bytes from base 0, an acknowledgement up to
  // 120 drops the first and moves the base to 100; the second ends at 150 and stays, since its
  // tail may have to be sent again.
  while (!st.send_chunks.empty() && st.send_base + st.send_chunks.front().size() <= st.acked) {
    st.send_base += st.send_chunks.front().size();
    st.send_chunks.pop_front();
  }
  c.ep->cv.notify_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
  ConnState& c = state(user_data);
  // Each stream the peer opened and that has ended makes room for another,
  // so one connection carries any number of requests one after another.
  const bool opened_by_peer = ((id & 0x1) != 0) != c.server;
  // The low bit of a stream id tells who opened it (0 client, 1 server) and the next bit marks
  // one-way streams. On the server, id 4 is the peer's and two-way, so it earns a replacement; id
  // 1 is the server's own and does not.
  if (opened_by_peer && (id & 0x2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  // Others may still hold the shared stream, so the flag is set before the map lets go of it; it
  // is how they learn of the end.
  it->second->closed = true;
  c.streams.erase(it);
  c.ep->cv.notify_all();
  return 0;
}

// A reset can be the first thing seen of a stream, so this goes through stream_for, which creates
// and queues it if needed.
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
  ConnState& c = state(user_data);
  stream_for(c, id)->reset_recv = true;
  c.ep->cv.notify_all();
  return 0;
}

// Starts from the TLS and packet protection callbacks for the given role and adds those that tie
// ngtcp2 to ConnState. Each of these gets the ConnState passed as user data when the connection
// was created.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb = quic_crypto_callbacks(server);
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  return cb;
}

void log_printf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void make_settings(const EndpointOptions& options, ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   bool server) {
  ngtcp2_settings_default(&settings);
  // Only the accepting side sets this limit; a client keeps the ngtcp2 default.
  if (server)
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // The variable only has to exist: even an empty value turns on ngtcp2's log to stderr.
  if (std::getenv("RA_QUIC_DEBUG")) settings.log_printf = log_printf;
  settings.initial_ts = now_ns();
  settings.max_window = kConnWindow;
  settings.max_stream_window = kStreamWindow;
  // Path MTU discovery raises packets from 1200 bytes as far as the path
  // carries them, up to what still fits a 1500-byte link with IPv6, UDP and
  // the relay's header around it (a relayed packet is the largest datagram).
  settings.max_tx_udp_payload_size = 1500 - 40 - 8 - 33;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  // The peer may have 64 two-way streams open at once, and stream_close_cb hands back one place
  // for each that ends. One-way streams are not allowed at all.
  params.initial_max_streams_bidi = 64;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// The result borrows the address storage of the endpoint and the connection, so it must not
// outlive either. The const_casts are there because ngtcp2's path type has non-const pointers.
ngtcp2_path path_of(const EndpointImpl& ep, const ConnState& c) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(ep.local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(c.remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(c.remote.size());
  return path;
}

// Makes the connection reachable: conns holds the owning pointer, and by_cid routes packets for
// each id collected so far, including ids made before this call.
void register_conn(EndpointImpl& ep, const std::shared_ptr<ConnState>& c) {
  ep.conns.insert(c);
  for (const auto& cid : c->cids) ep.by_cid[cid] = c;
}

// Needs c.conn to exist already, since the session is attached to it. The session keeps pointers
// into c, so c must stay at one address, which its shared_ptr allocation ensures. On failure the
// error text is filled in and c.tls stays unset.
bool setup_tls(EndpointImpl& ep, ConnState& c, const std::vector<std::string>& alpns, std::string& error) {
  c.ref.ref.get_conn = get_conn;
  c.ref.ref.user_data = &c;
  c.ref.peer = &c.peer;
  auto session = make_tls_session(c.server, *ep.cred, alpns, &c.ref);
  if (!session) {
    error = session.error();
    return false;
  }
  c.tls = *session;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

std::string transport_reason(const ngtcp2_connection_close_error& cc) {
  if (cc.reason && cc.reasonlen) return std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  return "transport error " + std::to_string(cc.error_code);
}

}  // namespace

// ngtcp2 compares these times with one another and returns expiries on the same scale, so every
// timestamp given to it must come from this clock. Being steady, it does not jump when the system
// time is changed.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The connection goes first because it holds the TLS handle set in setup_tls. Either may be null
// when set-up stopped half way.
ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Builds a client connection, registers it and sends the first handshake packet. On failure it
// returns null with the error text set, and nothing has been registered, so dropping the local
// pointer frees what was built.
std::shared_ptr<ConnState> EndpointImpl::new_client_conn(const std::string& expected_id, const SocketAddr& remote_addr,
                                                         bool relayed, const std::string& alpn, std::string& error) {
  auto c = std::make_shared<ConnState>();
  c->ep = this;
  c->server = false;
  c->relayed = relayed;
  c->relay_peer = expected_id;
  c->remote = remote_addr;
  c->peer.expected_id = expected_id;
  ngtcp2_cid dcid{}, scid{};
  // The server's id is not known yet, so the first packets go to a random one. QUIC asks for at
  // least 8 bytes here.
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(options, settings, params, false);
  const ngtcp2_callbacks cb = make_callbacks(false);
  const ngtcp2_path path = path_of(*this, *c);
  const int rv =
      ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, c.get());
  if (rv != 0) {
    c->conn = nullptr;
    error = std::string("QUIC client set-up: ") + ngtcp2_strerror(rv);
    return nullptr;
  }
  if (!setup_tls(*this, *c, {alpn}, error)) return nullptr;
  c->cids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  c->timer = std::make_unique<boost::asio::steady_timer>(io);
  // Must come before write_loop, which finds the owner in conns to arm the timer; without it, lost
  // handshake packets would not be sent again.
  register_conn(*this, c);
  write_loop(*c);
  return c;
}

// Takes one received datagram, finds its connection by destination id or accepts a new one, and
// feeds it to ngtcp2. The callbacks above run inside that read. The result decides what follows:
// answer, note the peer's close, or close from this side.
void EndpointImpl::on_quic_packet(const SocketAddr& from, const std::uint8_t* data, std::size_t len, bool relayed) {
  ngtcp2_version_cid vc{};
  // Short-header packets do not state the length of their destination id, so kCidLen must match
  // the length of the ids this side hands out.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<ConnState> c;
  if (auto it = by_cid.find(dcid); it != by_cid.end()) c = it->second;
  if (!c) {
    ngtcp2_pkt_hd hd{};
    if (closed || ngtcp2_accept(&hd, data, len) != 0) return;
    // Until its handshake ends a connection is a stranger's: the caps keep
    // what strangers can make this side hold small.
    const auto sender = relayed ? from.address() : sender_block(from.address());
    std::optional<boost::asio::ip::address> origin;
    // A relayed sender can count under two keys: its own address and, when relay_origins knows
    // one, the origin behind it. Reaching the cap on either is enough to be turned away.
    if (relayed)
      if (auto known = relay_origins.find(from); known != relay_origins.end()) origin = known->second;
    const auto full = [&](const boost::asio::ip::address& key) {
      const auto held = pending_by_sender.find(key);
      return held != pending_by_sender.end() && held->second >= options.max_pending_per_sender;
    };
    // Checked before anything is allocated, and the packet is dropped without an answer. With a
    // cap of 8 the ninth unfinished handshake under one key is refused, while established
    // connections are unaffected.
    if (pending_total >= options.max_pending_handshakes || full(sender) || (origin && full(*origin))) return;
    c = std::make_shared<ConnState>();
    c->ep = this;
    c->server = true;
    c->relayed = relayed;
    if (relayed) c->relay_peer = synthetic_to_id[from];
    c->remote = from;
    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    make_settings(options, settings, params, true);
    // The client compares this with the id it first sent to and fails the handshake if they
    // differ.
    params.original_dcid = hd.dcid;
    const ngtcp2_callbacks cb = make_callbacks(true);
    const ngtcp2_path path = path_of(*this, *c);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
      c->conn = nullptr;
      return;
    }
    std::string error;
    if (!setup_tls(*this, *c, options.alpns, error)) return;
    c->cids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
    c->cids.push_back(dcid);  // the client keeps using its chosen id until it learns ours
    c->timer = std::make_unique<boost::asio::steady_timer>(io);
    register_conn(*this, c);
    // Counted only once set-up has succeeded, so the early returns above have nothing to undo. It
    // has to precede the read below, which may end the handshake or fail, and both of those
    // release the count.
    c->pending_sender = sender;
    ++pending_by_sender[sender];
    if (origin) {
      c->pending_origin = origin;
      ++pending_by_sender[*origin];
    }
    ++pending_total;
  }
  if (c->dead) return;
  if (c->closing) {
    // Our close may have been lost: repeat it for whatever the peer still sends.
    send_datagram(*c, reinterpret_cast<const std::uint8_t*>(c->close_pkt.data()), c->close_pkt.size());
    return;
  }
  const ngtcp2_path path = path_of(*this, *c);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ns());
  if (rv == 0) {
    // Within a burst of datagrams the answer (acknowledgements, credit) goes
    // out once, after the burst.
    if (rx_burst)
      rx_dirty.insert(c);
    else
      write_loop(*c);
    return;
  }
  // The peer has closed. No answer is due in this state, so the connection dies at once without
  // lingering.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(c->conn, &cc);
    CloseInfo info;
    info.by_peer = true;
    info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = cc.error_code;
    info.reason = info.application ? std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)
                                   : "closed by peer: " + transport_reason(cc);
    mark_dead(*c, std::move(info));
    return;
  }
  // A local failure (TLS refusal included): tell the peer why and end.
  ngtcp2_connection_close_error cc{};
  // A TLS failure is reported as its alert, so the peer can tell a refused certificate from a
  // protocol error.
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  // A reason recorded by the peer check says more than ngtcp2's general error text, so it is
  // preferred.
  std::string reason = !c->peer.failure.empty() ? c->peer.failure : std::string(ngtcp2_strerror(rv));
  std::array<std::uint8_t, 1500> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info out_pi{};
  const auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &out_pi, buf.data(), buf.size(), &cc, now_ns());
  if (n > 0) send_datagram(*c, buf.data(), static_cast<std::size_t>(n));
  CloseInfo info;
  info.reason = "handshake or protocol failure: " + reason;
  mark_dead(*c, std::move(info));
}

// Sends all that ngtcp2 allows now: handshake data, acknowledgements, credit, retransmissions and
// stream bytes. It first hands over the credit for bytes already read, then fills packets until
// ngtcp2 has no more to write, and last arms the timer. Call it after anything that gives the
// connection something to send.
void EndpointImpl::write_loop(ConnState& c) {
  if (c.dead || c.closing || !c.conn) return;
  for (auto& [id, st] : c.streams) {
    // QUIC limits each stream and the connection separately, so consumed bytes are credited to
    // both. The counters are zeroed so that the same bytes are not credited twice.
    if (st->consumed_pending) {
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, st->consumed_pending);
      st->consumed_pending = 0;
    }
  }
  if (c.consumed_pending) {
    ngtcp2_conn_extend_max_offset(c.conn, c.consumed_pending);
    c.consumed_pending = 0;
  }
  // Packets of one size go out together as one segmented send; a relayed
  // packet carries the relay's header inside its segment.
  const std::size_t header = c.relayed ? relay_header(c).size() : 0;
  // Room for 32 full packets with their headers. A batch is sent on reaching 32, so the next
  // packet written at the used offset still has its full kMaxPacket of space.
  tx_batch.resize(kBatchPackets * (kMaxPacket + header));
  std::size_t used = 0, seg = 0, count = 0;
  auto flush = [&] {
    send_segments(c, tx_batch.data(), used, seg);
    used = seg = count = 0;
  };
  std::set<std::int64_t> blocked;
  const std::uint64_t ts = now_ns();
  for (;;) {
    StreamState* st = nullptr;
    // Picks the first stream with unsent bytes or an unsent finish. The same one is picked again
    // until it runs dry or is blocked, and only then does the next get a turn.
    for (auto& [id, s] : c.streams)
      if (!blocked.count(id) && (s->sent < s->queued || (s->fin_wanted && !s->fin_sent))) {
        st = s.get();
        break;
      }
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t nvec = 0;
    // Lets ngtcp2 keep a packet open for data from further streams. A call with stream id -1
    // carries no stream data and completes whatever packet is open.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    if (st) {
      stream_id = st->id;
      std::uint64_t offset = st->send_base;
      for (const auto& chunk : st->send_chunks) {
        const std::uint64_t end = offset + chunk.size();
        // Skips chunks that are sent but not yet acknowledged. With base 100, chunks of 50 and 80
        // and sent at 120, the first gives its last 30 bytes (skip 20) and the second all 80.
        if (end > st->sent && nvec < vecs.size()) {
          const std::size_t skip = static_cast<std::size_t>(st->sent > offset ? st->sent - offset : 0);
          vecs[nvec].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + skip;
          vecs[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        offset = end;
      }
      std::uint64_t covered = st->sent;
      for (std::size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
      // The finish may only go along if the vectors reach the end of the queue. When more than 16
      // chunks are waiting, covered falls short of queued and a later round carries it.
      if (st->fin_wanted && covered == st->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize accepted = -1;
    std::uint8_t* out = tx_batch.data() + used + header;
    const auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out, kMaxPacket, &accepted, flags, stream_id,
                                             nvec ? vecs.data() : nullptr, nvec, ts);
    // ngtcp2 may take fewer bytes than offered, so the finish counts as sent only if all were
    // taken. An accepted value of 0 is valid for a finish without data; -1 means no stream data
    // went in.
    if (st && accepted >= 0) {
      st->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->queued) st->fin_sent = true;
    }
    if (n < 0) {
      // The open packet still has room. Neither used nor the output pointer moves, because the
      // next call must go on writing into the same buffer.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // We never shut a sending side ourselves: shut means the peer asked
        // us to stop sending, so a writer waiting for room must hear it.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && st && !st->stopped) {
          st->stopped = true;
          c.ep->cv.notify_all();
        }
        // Leaves the stream out for the rest of this call; otherwise the loop would pick it again
        // and never end.
        blocked.insert(stream_id);
        continue;
      }
      // Packets finished earlier count as sent for ngtcp2, so they go out before the close.
      flush();
      close_conn(c, false, 0, ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    if (header) std::memcpy(tx_batch.data() + used, relay_header(c).data(), header);
    const std::size_t size = header + static_cast<std::size_t>(n);
    // In a segmented send only the last segment may be shorter. After a 60-byte packet, one of
    // 1400 cannot join: the 60 bytes are sent alone and the larger packet moves to the front,
    // setting the size to 1400.
    if (count > 0 && size > seg) {
      // Larger than the batch's segments: those go first, this one leads the next batch.
      send_segments(c, tx_batch.data(), used, seg);
      std::memmove(tx_batch.data(), tx_batch.data() + used, size);
      used = seg = count = 0;
    }
    if (count == 0) seg = size;
    used += size;
    ++count;
    if (size < seg || count == kBatchPackets) flush();  // a shorter one can only end a batch
  }
  flush();
  // Sending changes the loss and acknowledgement deadlines, so the timer is set anew after each
  // full pass.
  for (const auto& owner : conns)
    if (owner.get() == &c) arm_timer(owner);
}

// Sets the one timer to ngtcp2's next deadline. expires_after cancels the earlier wait, whose
// handler then leaves on its error code. An expiry already past gives a wait of zero.
void EndpointImpl::arm_timer(const std::shared_ptr<ConnState>& c) {
  if (c->dead || !c->conn || !c->timer) return;
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(c->conn);
  if (expiry == UINT64_MAX) return;
  const std::uint64_t now = now_ns();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  c->timer->expires_after(wait);
  // A weak pointer keeps a waiting timer from holding the connection alive after mark_dead has
  // dropped it.
  std::weak_ptr<ConnState> weak = c;
  c->timer->async_wait([this, weak](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mutex);
    auto conn = weak.lock();
    if (!conn || conn->dead) return;
    // A handler already queued when close_conn reset the timer can no longer be cancelled and ends
    // up here, with the close already written.
    if (conn->closing) {
      CloseInfo info = conn->close_info;
      mark_dead(*conn, std::move(info));
      return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn->conn, now_ns());
    if (rv != 0) {
      CloseInfo info;
      info.reason = rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout: the peer stopped answering" : ngtcp2_strerror(rv);
      mark_dead(*conn, std::move(info));
      return;
    }
    // Handling the expiry only updates ngtcp2's state; this sends the probes or acknowledgements
    // now due and arms the next deadline.
    write_loop(*conn);
  });
}

// Closes from this side. The first call wins, and later ones return without changing the reason.
// The close packet is kept so that on_quic_packet can repeat it while the connection lingers, and
// waiting threads are woken at once.
void EndpointImpl::close_conn(ConnState& c, bool application, std::uint64_t code, std::string_view reason) {
  if (c.dead || c.closing || !c.conn) return;
  ngtcp2_connection_close_error cc{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(reason.data());
  if (application)
    ngtcp2_connection_close_error_set_application_error(&cc, code, bytes, reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_NO_ERROR, bytes, reason.size());
  std::array<std::uint8_t, 1500> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &cc, now_ns());
  CloseInfo info;
  info.application = application;
  info.code = code;
  info.reason = std::string(reason);
  // With no close packet to send or repeat there is no reason to linger.
  if (n <= 0) {
    mark_dead(c, std::move(info));
    return;
  }
  c.close_pkt.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
  send_datagram(c, buf.data(), static_cast<std::size_t>(n));
  c.closing = true;
  // Nothing is read from a connection closed on this side: what its peer
  // sent goes now, not when the last handle of it does.
  for (auto& [id, st] : c.streams) st->drop_received();
  c.incoming_streams.clear();
  c.close_info = std::move(info);
  cv.notify_all();
  // Linger a little to repeat the close, then forget the connection.
  c.timer->expires_after(std::chrono::seconds(2));
  for (const auto& owner : conns)
    if (owner.get() == &c) {
      std::weak_ptr<ConnState> weak = owner;
      c.timer->async_wait([this, weak](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard lock(mutex);
        if (auto conn = weak.lock(); conn && !conn->dead) {
          CloseInfo kept = conn->close_info;
          mark_dead(*conn, std::move(kept));
        }
      });
    }
}

// Gives back the places taken in on_quic_packet. pending_sender marks a connection as counted, so
// client connections and second calls return at once; handshake completion and mark_dead can both
// call this.
void EndpointImpl::release_pending(ConnState& c) {
  if (!c.pending_sender) return;
  for (const auto& key : {c.pending_sender, c.pending_origin})
    if (key)
      if (auto held = pending_by_sender.find(*key); held != pending_by_sender.end() && --held->second == 0)
        pending_by_sender.erase(held);
  c.pending_origin.reset();
  --pending_total;
  c.pending_sender.reset();
}

// Final step of every ending: frees the pending place, stops the timer, removes the routes and
// drops the owning pointer. The reason is set before the wake-up so that waiters find it.
void EndpointImpl::mark_dead(ConnState& c, CloseInfo info) {
  if (c.dead) return;
  release_pending(c);
  c.dead = true;
  c.closing = false;
  c.close_info = std::move(info);
  if (c.timer) c.timer->cancel();
  for (const auto& cid : c.cids) {
    auto it = by_cid.find(cid);
    // An id may have been unmapped or now belong to another connection, so only routes that still
    // lead to this one are removed.
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  for (auto it = conns.begin(); it != conns.end(); ++it)
    if (it->get() == &c) {
      // This can release the last reference, so c must not be used after it unless the caller
      // holds its own pointer.
      conns.erase(it);
      break;
    }
  cv.notify_all();
}

}  // namespace device_sync::transport
