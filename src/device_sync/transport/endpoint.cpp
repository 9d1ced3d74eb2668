// The endpoint's socket, relay client and blocking API over the connections
// of quic_conn.cpp. Lock discipline: see endpoint_impl.hpp.
#include "device_sync/transport/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "common/descriptors.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "device_sync/transport/endpoint_impl.hpp"
#include "device_sync/transport/relay_wire.hpp"

namespace device_sync::transport {

namespace rw = relay_wire;

namespace {

constexpr std::size_t kMaxQueuedSend = 4 * 1024 * 1024;  // a writer waits beyond this many unacknowledged bytes
// Cancelling a token notifies nobody, so waits that must notice it wake at least this often to
// look, as do those with a deadline.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Smaller writes are left to the I/O thread to bundle; from this size on the writing thread sends
// the packets itself.
constexpr std::size_t kInlineFlush = 16 * 1024;

// Gives the raw bytes of a hex id, 32 for 64 digits, and an empty string when the text is not hex.
std::string id_bytes(const std::string& hex_id) {
  auto bytes = common::hex_decode(hex_id);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Code 1 with reason "not a paired device" reads "connection closed with code 1: not a paired
// device"; an end not made by the application reads "connection lost: " and the reason.
std::string conn_failure(const ConnState& c) {
  return c.close_info.application ? "connection closed with code " + std::to_string(c.close_info.code) + ": " +
                                        c.close_info.reason
                                  : "connection lost: " + c.close_info.reason;
}

std::atomic<std::size_t>& binds() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

// ---- Endpoint -------------------------------------------------------------

common::Result<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(EndpointOptions options) {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return common::Err(std::string("libsodium unavailable"));
  auto impl = std::make_shared<EndpointImpl>();
  impl->id = options.key.device_id();
  auto cred = TlsCredentials::from_key(options.key);
  if (!cred) return common::Err(cred.error());
  impl->cred = std::move(*cred);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(options.bind_address, ec);
  if (ec) return common::Err("invalid bind address " + options.bind_address + ": " + ec.message());
  // Each step from here runs only while ec is clear, so the first failure survives to the one
  // report below.
  impl->socket.open(address.is_v6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), ec);
  if (!ec) common::set_close_on_exec(impl->socket.native_handle());  // Asio opens without the flag
  if (!ec) impl->socket.bind(SocketAddr(address, options.port), ec);
  if (ec) return common::Err("udp bind " + options.bind_address + ":" + std::to_string(options.port) + ": " +
                             ec.message());
  // Read back after binding, because with port 0 the system picks the port, and direct_addresses()
  // must give out the real one.
  impl->local = impl->socket.local_endpoint();
  // Reads and sends happen with the mutex held; a socket that blocked would stall every caller
  // along with the I/O thread.
  impl->socket.non_blocking(true, ec);
  // A burst at the congestion window must not overflow the default buffers
  // (about 200 KB): each datagram the kernel drops there reads to QUIC as
  // congestion and halves the window.
  prepare_batched_socket(impl->socket);
  // Takes the first relay that resolves to an IPv4 address and skips the others. If none does,
  // relay_addr stays empty and the endpoint works with direct paths only. The lookup is
  // synchronous, so a slow resolver delays bind().
  for (const auto& relay : options.relays) {
    boost::asio::ip::udp::resolver resolver(impl->io);
    auto results = resolver.resolve(boost::asio::ip::udp::v4(), relay.host, std::to_string(relay.port), ec);
    if (ec || results.empty()) continue;
    impl->relay_url = relay;
    impl->relay_addr = results.begin()->endpoint();
    break;
  }
  // Has to be in place before the I/O thread starts, since handle_datagram signs the relay's
  // challenge with options.key.
  impl->options = std::move(options);
  impl->relay_timer = std::make_unique<boost::asio::steady_timer>(impl->io);
  {
    // The first wait is queued before the thread starts: io.run() returns at once when there is no
    // work, and nothing would ever be received.
    std::lock_guard lock(impl->mutex);
    impl->start_receive();
    if (impl->relay_addr) impl->relay_hello();
  }
  // The bare pointer stays valid for the thread's whole life, because the Endpoint's destructor
  // goes through close(), which joins the thread while impl_ is still held.
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  binds().fetch_add(1);
  return std::shared_ptr<Endpoint>(new Endpoint(impl));
}

std::size_t Endpoint::bind_count() { return binds().load(); }

std::size_t Endpoint::buffered_bytes() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t total = 0;
  for (const auto& c : impl_->conns)
    for (const auto& [id, st] : c->streams) total += st->buffered();
  return total;
}

std::size_t Endpoint::pending_handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending_total;
}

Endpoint::~Endpoint() { close(); }

// Runs in a fixed order: mark closed and end the connections under the mutex, let go of it, stop
// and join the I/O thread, then close the socket. A second call finds the flag set and returns at
// once.
void Endpoint::close() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    // A copy, so that the endpoint's own list may change while its connections are being ended.
    auto live = impl_->conns;
    for (const auto& c : live) {
      impl_->close_conn(*c, false, 0, "endpoint closed");
      // Keeps the other close details but fixes the reason, so that callers blocked on a
      // connection learn that the endpoint went away.
      CloseInfo info = c->close_info;
      info.reason = "endpoint closed";
      impl_->mark_dead(*c, std::move(info));
    }
    impl_->cv.notify_all();
  }
  impl_->io.stop();
  // The mutex must be free here: a handler already running on the I/O thread needs it to finish,
  // and joining with it held would deadlock.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Taken again because Connection and Stream objects keep the implementation alive and may still
  // reach the socket from other threads.
  std::lock_guard lock(impl_->mutex);
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

std::string Endpoint::id() const { return impl_->id; }
SocketAddr Endpoint::local_addr() const { return impl_->local; }

std::vector<SocketAddr> Endpoint::direct_addresses() const {
  std::vector<SocketAddr> out;
  const auto bound = impl_->local.address();
  // Bound to one address, only that one can be reached; the interfaces are listed only for a
  // wildcard bind.
  if (!bound.is_unspecified()) return {impl_->local};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // An interface without an address has a null ifa_addr, so the pointer is tested before the
      // family is read.
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // sockaddr_in holds the address in network byte order while address_v4 takes a number in
      // host order.
      const boost::asio::ip::address_v4 ip(ntohl(sin->sin_addr.s_addr));
      if (!ip.is_loopback()) out.emplace_back(ip, impl_->local.port());
    }
    ::freeifaddrs(list);
  }
  // Offline, loopback is the only way two devices on this machine meet.
  if (out.empty()) out.emplace_back(boost::asio::ip::address_v4::loopback(), impl_->local.port());
  normalize_addresses(out);
  return out;
}

std::optional<RelayUrl> Endpoint::wait_home_relay(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Without a resolved relay no registration can ever come, so this returns at once instead of
  // using up the timeout.
  if (!impl_->relay_url) return std::nullopt;
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->relay_registered || impl_->closed; });
  if (!impl_->relay_registered) return std::nullopt;
  return impl_->relay_url;
}

bool Endpoint::has_relays() const {
  std::lock_guard lock(impl_->mutex);
  // Tells whether relays were configured, even if none resolved; home_relay() answers whether one
  // has registered this device.
  return !impl_->options.relays.empty();
}

std::optional<RelayUrl> Endpoint::home_relay() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->relay_registered) return std::nullopt;
  return impl_->relay_url;
}

std::optional<PeerInfo> Endpoint::peer_info(const std::string& device_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->peers.find(device_id);
  if (it == impl_->peers.end()) return std::nullopt;
  // The debug text is written into a copy, so the stored record stays as it was. Two direct
  // addresses a and b without a relay give "paths=[a, b] relay=none type=" and the connection
  // type.
  PeerInfo info = it->second;
  std::string paths;
  for (const auto& a : info.direct) paths += (paths.empty() ? "" : ", ") + format_socket_addr(a);
  info.debug = "paths=[" + paths + "] relay=" + (info.relay_url ? info.relay_url->text : std::string("none")) +
               " type=" + info.connection_type;
  return info;
}

void Endpoint::set_accepted_alpns(std::vector<std::string> alpns) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.alpns = std::move(alpns);
}

void Endpoint::set_drop_filter(std::function<bool(const SocketAddr&, const SocketAddr&)> filter) {
  std::lock_guard lock(impl_->mutex);
  // The filter sees every incoming datagram first, and true discards it. It runs with the
  // endpoint's mutex held, so it must not call endpoint methods that take that mutex.
  impl_->drop_filter = std::move(filter);
}

namespace {

// One handshake attempt on one path; the connection or why it failed.
common::Result<std::shared_ptr<ConnState>, std::string> attempt(EndpointImpl& ep, const std::string& peer_id,
                                                                 const SocketAddr& remote, bool relayed,
                                                                 const std::string& alpn,
                                                                 std::chrono::milliseconds limit,
                                                                 const CancellationToken& cancel) {
  // Held for the whole attempt except inside the wait, so the state tested after the loop is the
  // state the loop ended on.
  std::unique_lock lock(ep.mutex);
  if (ep.closed) return common::Err(std::string("endpoint closed"));
  std::string error;
  auto c = ep.new_client_conn(peer_id, remote, relayed, alpn, error);
  if (!c) return common::Err(error);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!c->handshake_done && !c->dead && !c->closing && !cancel.cancelled() &&
         std::chrono::steady_clock::now() < deadline)
    ep.cv.wait_for(lock, kPoll);
  // A peer that answered and closed at once (a refusal) still answered: the
  // caller reads its close; falling back to the relay would only ask again.
  if (c->handshake_done) {
    // The handshake can succeed with a protocol other than the one asked for; such a connection is
    // closed, not handed out.
    if (c->alpn != alpn) {
      ep.close_conn(*c, false, 0, "no common protocol");
      return common::Err("peer does not speak " + alpn);
    }
    return c;
  }
  // The most telling cause goes first: cancellation, then a failure noted while checking the peer,
  // then the close reason; "timed out" remains when the connection was still open.
  std::string why = cancel.cancelled() ? "cancelled"
                    : (c->dead || c->closing) ? (c->peer.failure.empty() ? c->close_info.reason : c->peer.failure)
                                              : "timed out";
  // An attempt given up halfway would otherwise go on shaking hands with nobody waiting for it.
  if (!c->dead && !c->closing) ep.close_conn(*c, false, 0, "dial abandoned");
  return common::Err(why);
}

// The direct addresses side by side: the first (the one last seen) alone
// for a moment, then the others with it; the first handshake wins and the
// rest are called off. A dead address costs its attempt, not the others'.
std::shared_ptr<ConnState> race_direct(EndpointImpl& ep, const PeerAddr& peer, const std::string& alpn,
                                       std::chrono::milliseconds limit, const CancellationToken& cancel,
                                       std::vector<std::string>& failures) {
  constexpr auto kHeadStart = std::chrono::milliseconds(250);
  // Lives on this stack frame and is used by every attempt thread, so all of them must be joined
  // before the function returns.
  struct Race {
    std::mutex mutex;
    std::condition_variable done;
    std::shared_ptr<ConnState> winner;
    std::vector<std::shared_ptr<ConnState>> late;  // also connected, after the winner
    std::size_t finished = 0;
  } race;
  // Separate from the caller's token: a win calls off the other attempts without cancelling the
  // dial itself. The waiting loop below passes the caller's cancellation on to it.
  CancellationToken stop;
  // One slot per address, so the failure texts keep the order of the addresses whichever attempt
  // ends first.
  std::vector<std::string> errors(peer.direct.size());
  std::vector<std::thread> attempts;
  for (std::size_t idx = 0; idx < peer.direct.size(); ++idx) {
    attempts.emplace_back([&, idx] {
      if (idx > 0) {
        const auto start = std::chrono::steady_clock::now() + kHeadStart;
        // Sleeps in short steps, so an early win or a cancellation ends the head start within
        // about 10 ms instead of holding up the join.
        while (std::chrono::steady_clock::now() < start && !stop.cancelled() && !cancel.cancelled())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Stands as the error of an address whose attempt was never begun.
      common::Result<std::shared_ptr<ConnState>, std::string> c =
          common::Err(std::string(cancel.cancelled() ? "cancelled" : "called off"));
      if (!stop.cancelled() && !cancel.cancelled()) c = attempt(ep, peer.device_id, peer.direct[idx], false, alpn, limit, stop);
      std::lock_guard lock(race.mutex);
      if (c && !race.winner)
        race.winner = *c;
      else if (c)
        race.late.push_back(*c);
      else
        errors[idx] = c.error();
      ++race.finished;
      race.done.notify_all();
    });
  }
  {
    std::unique_lock lock(race.mutex);
    // Ends at the first winner or once every attempt has reported: with three dead addresses, when
    // finished reaches 3.
    while (!race.winner && race.finished < attempts.size()) {
      if (cancel.cancelled()) stop.cancel();
      race.done.wait_for(lock, kPoll);
    }
  }
  // Needed after a win as well, or the join would wait for the slower attempts to run out their
  // full limit. They notice it within about one poll interval.
  stop.cancel();
  for (auto& thread : attempts) thread.join();
  {
    std::lock_guard lock(ep.mutex);
    // Two handshakes can both finish before the stop is seen; the peer should keep one connection,
    // so the later ones are closed.
    for (auto& c : race.late) ep.close_conn(*c, false, 0, "another path won");
  }
  if (race.winner) return race.winner;
  for (std::size_t idx = 0; idx < peer.direct.size(); ++idx)
    failures.push_back(format_socket_addr(peer.direct[idx]) + ": " + errors[idx]);
  return nullptr;
}

}  // namespace

common::Result<Connection, std::string> Endpoint::dial(const PeerAddr& peer, const std::string& alpn,
                                                        const CancellationToken& cancel) {
  std::vector<std::string> failures;
  // The relay can carry this dial only if the peer is on the same relay as this endpoint and the
  // registration stands at this moment.
  const bool relay_usable = [&] {
    std::lock_guard lock(impl_->mutex);
    return peer.relay_url && impl_->relay_registered && impl_->relay_url && *peer.relay_url == *impl_->relay_url;
  }();
  if (!peer.direct.empty()) {
    // The limit direct_attempt applies when the relay can take over afterwards; without that
    // fallback the direct paths get the whole idle timeout.
    const auto limit = relay_usable ? impl_->options.direct_attempt : impl_->options.idle_timeout;
    auto c = race_direct(*impl_, peer, alpn, limit, cancel, failures);
    if (c) return Connection(impl_, c);
  }
  if (!cancel.cancelled() && peer.relay_url) {
    if (!relay_usable) {
      // Recorded although nothing was tried, so the final message accounts for each path the peer
      // offered.
      failures.push_back("relay " + peer.relay_url->text + ": not this endpoint's home relay");
    } else {
      SocketAddr synthetic;
      {
        // synthetic_addr() may add to a shared map and needs the mutex, which must be released
        // again before attempt() takes it.
        std::lock_guard lock(impl_->mutex);
        synthetic = impl_->synthetic_addr(peer.device_id);
      }
      auto c = attempt(*impl_, peer.device_id, synthetic, true, alpn, impl_->options.idle_timeout, cancel);
      if (c) return Connection(impl_, *c);
      failures.push_back("relay " + peer.relay_url->text + ": " + c.error());
    }
  }
  if (failures.empty()) return common::Err(std::string("no address to dial"));
  std::string text = "could not reach the device";
  // One dead address and a silent relay give "could not reach the device: ", the address, ": timed
  // out: relay ", the relay, ": timed out".
  for (const auto& f : failures) text += ": " + f;
  return common::Err(text);
}

common::Result<Connection, std::string> Endpoint::accept(const CancellationToken& cancel) {
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    if (impl_->closed) return common::Err(std::string("endpoint closed"));
    if (cancel.cancelled()) return common::Err(std::string("cancelled"));
    while (!impl_->incoming.empty()) {
      auto c = impl_->incoming.front();
      impl_->incoming.pop_front();
      // A connection may die while it waits in the queue; it is dropped here and the next one is
      // tried.
      if (!c->dead) return Connection(impl_, c);
    }
    impl_->cv.wait_for(lock, kPoll);
  }
}

// ---- socket and relay client ----------------------------------------------

void EndpointImpl::send_datagram(const ConnState& c, const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  if (c.relayed) {
    if (!relay_addr) return;
    // A forwarded message is one kind byte, the 32-byte id of the receiver, then the QUIC packet.
    std::string msg(1, rw::kForward);
    msg += id_bytes(c.relay_peer);
    msg.append(reinterpret_cast<const char*>(data), len);
    socket.send_to(boost::asio::buffer(msg), *relay_addr, 0, ec);
    return;
  }
  socket.send_to(boost::asio::buffer(data, len), c.remote, 0, ec);  // a lost datagram is QUIC's to repair
}

void EndpointImpl::schedule_flush(const std::shared_ptr<ConnState>& c) {
  // One posted flush serves every write made before it runs, so further requests until then add
  // nothing.
  if (c->flush_posted) return;
  c->flush_posted = true;
  // Weak pointers, so a flush still queued keeps neither the endpoint nor the connection alive.
  boost::asio::post(io, [self = weak_from_this(), weak = std::weak_ptr<ConnState>(c)] {
    auto ep = self.lock();
    auto conn = weak.lock();
    if (!ep || !conn) return;
    std::lock_guard lock(ep->mutex);
    conn->flush_posted = false;
    ep->write_loop(*conn);
  });
}

const std::string& EndpointImpl::relay_header(ConnState& c) {
  // Built on first use and kept, since the peer of a connection does not change and the same 33
  // bytes are needed again and again.
  if (c.relay_header.empty()) c.relay_header = std::string(1, rw::kForward) + id_bytes(c.relay_peer);
  return c.relay_header;
}

void EndpointImpl::send_segments(const ConnState& c, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  // Without a relay address there is nowhere to send; the data is dropped, which QUIC treats like
  // any other loss.
  const SocketAddr* to = c.relayed ? (relay_addr ? &*relay_addr : nullptr) : &c.remote;
  if (to) sender.send(socket, *to, data, len, seg);
}

SocketAddr EndpointImpl::synthetic_addr(const std::string& peer_id) {
  const auto raw = id_bytes(peer_id);
  // Ids are 32 bytes; for anything else a default address is returned and nothing is entered in
  // the map.
  if (raw.size() != 32) return SocketAddr();
  return synthetic_addr(reinterpret_cast<const std::uint8_t*>(raw.data()));
}

SocketAddr EndpointImpl::synthetic_addr(const std::uint8_t* raw_id) {
  // A private IPv6 address derived from the id stands for "this peer via the
  // relay" inside ngtcp2, which only compares addresses.
  boost::asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0xfd;
  // Only the first 15 bytes of the id fit behind the prefix byte, so the address cannot be turned
  // back into an id; synthetic_to_id keeps the whole one.
  std::memcpy(bytes.data() + 1, raw_id, bytes.size() - 1);
  SocketAddr addr(boost::asio::ip::address_v6(bytes), 1);
  if (!synthetic_to_id.count(addr)) synthetic_to_id[addr] = common::hex_encode(raw_id, 32);
  return addr;
}

void EndpointImpl::relay_hello() {
  // Returning without setting the timer ends the chain of hellos, which is how closing stops it.
  if (!relay_addr || closed) return;
  // Once the lease has passed without an answer the registration no longer counts, which also
  // brings back the 500 ms retry below and makes dial() skip the relay.
  if (relay_registered && std::chrono::steady_clock::now() - relay_answered_at > rw::kRelayLease) {
    relay_registered = false;
    common::log_info("device sync: the relay {} stopped answering; registering again in the background",
                     relay_url ? relay_url->text : std::string("?"));
  }
  std::string msg(1, rw::kHello);
  msg += id_bytes(id);
  boost::system::error_code ec;
  socket.send_to(boost::asio::buffer(msg), *relay_addr, 0, ec);
  // Setting a new expiry cancels a wait still pending, whose handler then sees an error and
  // returns, so only one chain of hellos runs at a time.
  relay_timer->expires_after(relay_registered ? std::chrono::duration_cast<std::chrono::milliseconds>(rw::kRenewEvery)
                                              : std::chrono::milliseconds(500));
  relay_timer->async_wait([self = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto ep = self.lock()) {
      std::lock_guard lock(ep->mutex);
      ep->relay_hello();
    }
  });
}

void EndpointImpl::handle_datagram(const SocketAddr& from, const std::uint8_t* data, std::size_t n) {
  if (drop_filter && drop_filter(from, local)) return;
  // Whatever comes from the relay's address is read as a relay message; QUIC packets arrive from
  // there only wrapped in a delivery.
  if (relay_addr && from == *relay_addr) {
    if (n >= 1 && data[0] == rw::kChallenge && n == 33) {
      // The challenge is 32 bytes after the kind byte. The key pair is derived from the seed for
      // each answer, the signature covers the context text followed by the challenge, and the
      // secret key is wiped right after signing.
      std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
      std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
      crypto_sign_seed_keypair(pk.data(), sk.data(), options.key.seed.data());
      std::string signed_text(rw::kRelayContext);
      signed_text.append(reinterpret_cast<const char*>(data + 1), 32);
      std::array<std::uint8_t, crypto_sign_BYTES> sig{};
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                           signed_text.size(), sk.data());
      sodium_memzero(sk.data(), sk.size());
      // The answer is 97 bytes: the kind, the 32-byte id and the 64-byte signature.
      std::string msg(1, rw::kAnswer);
      msg += id_bytes(id);
      msg.append(reinterpret_cast<const char*>(sig.data()), sig.size());
      boost::system::error_code send_ec;
      socket.send_to(boost::asio::buffer(msg), from, 0, send_ec);
    } else if (n == 1 && data[0] == rw::kRegistered) {
      // Every confirmation renews the lease, including those to later hellos; relay_hello()
      // measures the relay's silence from here.
      relay_answered_at = std::chrono::steady_clock::now();
      if (!relay_registered) {
        relay_registered = true;
        common::log_info("device sync: registered with the relay {}", relay_url ? relay_url->text : std::string("?"));
        // The pending timer still runs at the retry pace of 500 ms; it is replaced by one at the
        // renewal pace.
        relay_timer->cancel();
        relay_timer->expires_after(rw::kRenewEvery);
        relay_timer->async_wait([self = weak_from_this()](const boost::system::error_code& error) {
          if (error) return;
          if (auto again = self.lock()) {
            std::lock_guard relock(again->mutex);
            again->relay_hello();
          }
        });
      }
      // Wakes callers blocked in wait_home_relay().
      cv.notify_all();
    } else if (n >= 1 && data[0] == rw::kRefused) {
      // Said once per reason: the hello is repeated while it lasts.
      std::string reason(reinterpret_cast<const char*>(data + 1), std::min<std::size_t>(n - 1, 200));
      if (reason != relay_refusal) common::log_error("device sync: the relay refused this device: {}", reason);
      relay_refusal = std::move(reason);
    } else if (n == 49 && data[0] == rw::kOrigin) {
      // The 49 bytes are the kind, the 32-byte id of a peer and a 16-byte address.
      std::array<unsigned char, 16> bytes{};
      std::memcpy(bytes.data(), data + 33, bytes.size());
      if (relay_origins.size() >= 4096) relay_origins.clear();  // bounded; a lost origin only loosens a cap
      // Stored under the synthetic address, the same one a delivery from that peer is given below,
      // so the two can be matched.
      relay_origins[synthetic_addr(data + 1)] = sender_block(boost::asio::ip::address_v6(bytes));
    } else if (n > 33 && data[0] == rw::kDelivery) {
      // Strips the kind and the id, 33 bytes in all, and passes on the rest as if it had come
      // straight from the peer's synthetic address.
      on_quic_packet(synthetic_addr(data + 1), data + 33, n - 33, true);
    }
  } else if (n > 0) {
    on_quic_packet(from, data, n, false);
  }
}

void EndpointImpl::start_receive() {
  // The wait fires once and takes no data itself, so it is set again after each burst; once the
  // endpoint is closed it is not.
  socket.async_wait(boost::asio::ip::udp::socket::wait_read, [self = weak_from_this()](const boost::system::error_code& ec) {
    auto ep = self.lock();
    if (!ep || ec == boost::asio::error::operation_aborted) return;
    std::lock_guard lock(ep->mutex);
    if (ep->closed) return;
    ep->receive_burst();
    ep->start_receive();
  });
}

void EndpointImpl::receive_burst() {
  // Takes what is already queued on the socket in this wake-up (bounded, so
  // timers and callers get the lock in between).
  rx_burst = true;
  for (int reads = 0; reads < 64; ++reads) {
    const auto got = receive_segments(socket, rx_buf.data(), rx_buf.size());
    if (!got) break;
    // One read can return several datagrams of equal size laid end to end, the last perhaps
    // shorter: 3000 bytes with a segment of 1200 are handled as 1200, 1200 and 600.
    for (std::size_t off = 0; off < got->size; off += got->segment)
      handle_datagram(got->from, rx_buf.data() + off, std::min(got->segment, got->size - off));
  }
  rx_burst = false;
  // Connections noted during the burst are written once here, not once per datagram. The list is
  // taken out first, so the next burst starts with an empty one.
  auto dirty = std::move(rx_dirty);
  rx_dirty.clear();
  for (const auto& c : dirty) write_loop(*c);
}

// ---- Connection -----------------------------------------------------------

Connection::Connection(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<ConnState> conn)
    : ep_(std::move(ep)), conn_(std::move(conn)) {}

// The reference points into the shared connection state; copy it if it has to outlast the last
// Connection or Stream that holds that state.
const std::string& Connection::remote_id() const { return conn_->peer.remote_id; }
const std::string& Connection::alpn() const { return conn_->alpn; }
bool Connection::relayed() const { return conn_->relayed; }
std::string Connection::path_description() const {
  return conn_->relayed ? std::string("relay") : format_socket_addr(conn_->remote);
}

common::Result<Stream, std::string> Connection::open_bi() {
  std::unique_lock lock(ep_->mutex);
  std::int64_t id = -1;
  // All the streams the peer allows are open: wait for one of them to end
  // (the peer then allows one more), as long as the connection lives.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (conn_->dead || conn_->closing) return common::Err(conn_failure(*conn_));
    const int rv = ngtcp2_conn_open_bidi_stream(conn_->conn, &id, nullptr);
    if (rv == 0) break;
    // Only a reached stream limit is worth waiting for; other errors return at once, and so does
    // the limit after ten seconds.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED || std::chrono::steady_clock::now() >= give_up)
      return common::Err(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
    ep_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  auto st = std::make_shared<StreamState>();
  st->id = id;
  // Opening sends nothing by itself; the peer learns of the stream with the first data or the end
  // written to it.
  conn_->streams.emplace(id, st);
  return Stream(ep_, conn_, st);
}

common::Result<Stream, std::string> Connection::accept_bi() {
  std::unique_lock lock(ep_->mutex);
  ep_->cv.wait(lock, [&] { return !conn_->incoming_streams.empty() || conn_->dead || conn_->closing; });
  // Tests the queue, not the connection, so a stream that arrived before the connection ended is
  // still handed out.
  if (conn_->incoming_streams.empty()) return common::Err(conn_failure(*conn_));
  auto st = conn_->incoming_streams.front();
  conn_->incoming_streams.pop_front();
  return Stream(ep_, conn_, st);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(ep_->mutex);
  ep_->close_conn(*conn_, true, code, reason);
}

CloseInfo Connection::closed() {
  std::unique_lock lock(ep_->mutex);
  // Blocks until the connection ends, however long that takes; ended() gives the same answer
  // without waiting.
  ep_->cv.wait(lock, [&] { return conn_->dead || conn_->closing; });
  return conn_->close_info;
}

std::optional<CloseInfo> Connection::ended() const {
  std::lock_guard lock(ep_->mutex);
  if (!conn_->dead && !conn_->closing) return std::nullopt;
  return conn_->close_info;
}

// ---- Stream ---------------------------------------------------------------

Stream::Stream(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> st)
    : ep_(std::move(ep)), conn_(std::move(conn)), st_(std::move(st)) {}

std::int64_t Stream::id() const { return st_->id; }

// Success means that the bytes are queued, not that they arrived. An error in the middle may leave
// earlier pieces queued or sent, and an empty write succeeds without looking at the connection.
common::Result<void, std::string> Stream::write(std::string_view bytes) {
  std::unique_lock lock(ep_->mutex);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Tested before a piece is added, and a piece is at most 1 MiB, so just under 5 MiB can be
    // unacknowledged at once.
    ep_->cv.wait(lock, [&] {
      return st_->queued - st_->acked < kMaxQueuedSend || conn_->dead || conn_->closing || st_->stopped ||
             st_->closed;
    });
    if (conn_->dead || conn_->closing) return common::Err(conn_failure(*conn_));
    if (st_->stopped || st_->closed) return common::Err(std::string("the peer stopped reading the stream"));
    if (st_->fin_wanted) return common::Err(std::string("stream already finished"));
    // Pieces let the limit above act within one large write: 2.5 MiB goes in as 1, 1 and 0.5 MiB.
    const std::size_t take = std::min<std::size_t>(bytes.size() - pos, 1024 * 1024);
    st_->send_chunks.emplace_back(bytes.substr(pos, take));
    st_->queued += take;
    pos += take;
    // A small write goes out with whatever else is written before the I/O
    // thread gets to it, in full packets instead of one packet per write.
    if (take < kInlineFlush)
      ep_->schedule_flush(conn_);
    else
      ep_->write_loop(*conn_);
  }
  return {};
}

common::Result<void, std::string> Stream::finish() {
  std::lock_guard lock(ep_->mutex);
  if (conn_->dead || conn_->closing) return common::Err(conn_failure(*conn_));
  // Only marks the end and starts sending; wait_acknowledged() is the call that waits for the
  // peer.
  st_->fin_wanted = true;
  ep_->write_loop(*conn_);
  return {};
}

namespace {

// Takes up to `max` buffered bytes and hands the credit back to the sender.
std::string take(EndpointImpl& ep, ConnState& c, StreamState& st, std::size_t max) {
  // The caller must hold the endpoint's mutex, since buffer, counters and the write loop are
  // shared with the I/O thread.
  const std::size_t n = std::min(max, st.buffered());
  std::string out;
  if (n == st.buffered() && st.recv_pos == 0) {
    out.swap(st.recv);  // all of it: no copy
  } else {
    out = st.recv.substr(st.recv_pos, n);
    st.recv_pos += n;
    if (st.recv_pos == st.recv.size()) {
      st.recv.clear();
      st.recv_pos = 0;
    } else if (st.recv_pos > (1u << 20) && st.recv_pos * 2 > st.recv.size()) {
      // Erasing moves all unread bytes, so it waits until more than 1 MiB, and more than half of
      // the buffer, has been read: with 3 MiB held and 1.6 MiB read, 1.4 MiB is moved.
      st.recv.erase(0, st.recv_pos);
      st.recv_pos = 0;
    }
  }
  // QUIC limits the data in flight per stream and per connection, so both counts are raised;
  // without this credit the sender would stall once its window was used up.
  st.consumed_pending += n;
  c.consumed_pending += n;
  ep.write_loop(c);
  return out;
}

}  // namespace

common::Result<std::string, std::string> Stream::read_to_end(std::size_t limit) {
  std::unique_lock lock(ep_->mutex);
  std::string out;
  for (;;) {
    // Checked before anything is taken: with a limit of 100, 80 bytes read and 30 waiting, the
    // stream is refused; exactly 100 is allowed.
    if (out.size() + st_->buffered() > limit) {
      // Asks the peer to stop sending, as nobody will read the rest.
      if (conn_->conn && !conn_->dead) ngtcp2_conn_shutdown_stream_read(conn_->conn, st_->id, 0);
      // Never to be read: not held until the stream or connection ends.
      st_->drop_received();
      ep_->write_loop(*conn_);
      return common::Err("the peer sent more than " + std::to_string(limit) + " bytes");
    }
    out += take(*ep_, *conn_, *st_, st_->buffered());
    // Comes before the reset and connection checks, so a complete answer is returned even if the
    // peer closed the connection right after it.
    if (st_->fin_recv && st_->buffered() == 0) return out;
    if (st_->reset_recv) return common::Err(std::string("the peer reset the stream"));
    if (conn_->dead || conn_->closing) return common::Err(conn_failure(*conn_));
    ep_->cv.wait(lock);
  }
}

common::Result<std::string, std::string> Stream::read_exact(std::size_t count) {
  std::unique_lock lock(ep_->mutex);
  std::string out;
  while (out.size() < count) {
    // Buffered bytes are used up before any end is looked at, so data that came in before a close
    // still counts. If the stream then ends short, the bytes already taken are lost with the
    // error.
    if (st_->buffered()) {
      out += take(*ep_, *conn_, *st_, count - out.size());
      continue;
    }
    if (st_->fin_recv) return common::Err("the stream ended after " + std::to_string(out.size()) + " of " +
                                          std::to_string(count) + " bytes");
    if (st_->reset_recv) return common::Err(std::string("the peer reset the stream"));
    if (conn_->dead || conn_->closing) return common::Err(conn_failure(*conn_));
    ep_->cv.wait(lock);
  }
  return out;
}

common::Result<std::string, std::string> Stream::read_some(std::size_t max) {
  std::unique_lock lock(ep_->mutex);
  for (;;) {
    if (st_->buffered()) return take(*ep_, *conn_, *st_, max);
    // An empty string means the end of the stream, so max must be above zero: a read of 0 with
    // data waiting would look the same.
    if (st_->fin_recv) return std::string();
    if (st_->reset_recv) return common::Err(std::string("the peer reset the stream"));
    if (conn_->dead || conn_->closing) return common::Err(conn_failure(*conn_));
    ep_->cv.wait(lock);
  }
}

common::Result<void, std::string> Stream::wait_acknowledged() {
  std::unique_lock lock(ep_->mutex);
  ep_->cv.wait(lock, [&] {
    return st_->closed || st_->stopped || conn_->dead || conn_->closing ||
           (st_->fin_sent && st_->acked >= st_->queued && st_->fin_recv && st_->buffered() == 0 && st_->closed);
  });
  // Looked at before the connection, so a stream that closed properly is a success even when the
  // connection ended right afterwards.
  if (st_->closed || st_->stopped) return {};
  return common::Err(conn_failure(*conn_));
}

}  // namespace device_sync::transport
