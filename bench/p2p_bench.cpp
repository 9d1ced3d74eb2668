// Device-sync transport throughput on loopback: a 200 MB blob on one stream
// and 1,000 small length-prefixed frames, direct and through the relay, and
// the same 200 MB as a blob-store download (blob protocol, BLAKE3-verified,
// written to the store's folder), next to the same transfers over a plain
// TCP socket (the floor: no encryption, no user-space transport, no
// verification, no disk). Prints ratio first.
//
// Then what strangers can make the service hold: N QUIC handshakes begun
// from loopback (from 200 addresses) and never finished, against an
// endpoint in a child process, whose resident memory is read at rest, at
// its peak and once the handshakes were given up; the same endpoint
// without the caps on unfinished handshakes (as it was before them) is the
// peer figure. RA_BENCH_HANDSHAKES sets N (20,000).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/blobs/store.hpp"
#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/router.hpp"
#include "test_support.hpp"
#include "../tests/device_sync/unfinished_handshakes.hpp"

namespace {

using namespace device_sync::transport;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlob = 200 * 1000 * 1000;
constexpr std::size_t kFrames = 1000;
constexpr std::size_t kFrameSize = 1024;
constexpr std::size_t kChunk = 1 << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string frame(std::size_t i) {
  std::string payload(kFrameSize, static_cast<char>('a' + i % 26));
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out(4, '\0');
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>((n >> (8 * b)) & 0xff);
  return out + payload;
}

struct Figures {
  double mb_per_s = 0;
  double frames_per_s = 0;
};

Figures quic_run(Endpoint& client, Endpoint& server, const PeerAddr& peer) {
  Figures f;
  auto served = std::async(std::launch::async, [&] {
    auto conn = server.accept(CancellationToken()).value();
    for (int round = 0; round < 2; ++round) {
      auto stream = conn.accept_bi().value();
      std::size_t total = 0;
      if (round == 0) {
        for (;;) {
          auto got = stream.read_some(kChunk).value();
          if (got.empty()) break;
          total += got.size();
        }
      } else {
        for (std::size_t i = 0; i < kFrames; ++i) {
          auto len = stream.read_exact(4).value();
          std::uint32_t n = 0;
          for (int b = 0; b < 4; ++b) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(len[b])) << (8 * b);
          total += stream.read_exact(n).value().size();
        }
      }
      (void)stream.write("k");
      (void)stream.finish();
    }
    (void)conn.closed();
  });
  auto conn = client.dial(peer, "bench/p2p").value();
  {
    auto stream = conn.open_bi().value();
    const std::string chunk(kChunk, 'x');
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < kBlob; sent += kChunk) (void)stream.write(std::string_view(chunk).substr(0, std::min(kChunk, kBlob - sent)));
    (void)stream.finish();
    (void)stream.read_to_end(16);
    f.mb_per_s = kBlob / 1e6 / seconds_since(start);
  }
  {
    auto stream = conn.open_bi().value();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) (void)stream.write(frame(i));
    (void)stream.finish();
    (void)stream.read_to_end(16);
    f.frames_per_s = kFrames / seconds_since(start);
  }
  conn.close(0, "done");
  served.get();
  return f;
}

// The blob index is encrypted like the database; any well-formed key serves here.
const std::string kBenchKey(64, 'a');

// MB/s of one blob-store download of `hash` from `server` into a new store.
double blob_run(Endpoint& client, const PeerAddr& peer, const device_sync::blobs::Hash& hash,
                const std::filesystem::path& folder) {
  auto store = device_sync::blobs::Store::open(folder, kBenchKey).value();
  const auto start = Clock::now();
  auto r = store->download(client, peer, hash);
  const double secs = seconds_since(start);
  if (!r) std::fprintf(stderr, "blob download failed: %s\n", r.error().c_str());
  return r ? kBlob / 1e6 / secs : 0;
}

Figures tcp_run() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  auto served = std::async(std::launch::async, [&] {
    ip::tcp::socket s = acceptor.accept();
    std::string buf(kChunk, '\0');
    std::size_t total = 0;
    boost::system::error_code ec;
    while (total < kBlob) total += s.read_some(boost::asio::buffer(buf), ec);
    boost::asio::write(s, boost::asio::buffer("k", 1));
    for (std::size_t i = 0; i < kFrames; ++i) {
      char len[4];
      boost::asio::read(s, boost::asio::buffer(len, 4));
      std::uint32_t n = 0;
      for (int b = 0; b < 4; ++b) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(len[b])) << (8 * b);
      boost::asio::read(s, boost::asio::buffer(buf.data(), n));
    }
    boost::asio::write(s, boost::asio::buffer("k", 1));
  });
  ip::tcp::socket c(io);
  c.connect(ip::tcp::endpoint(ip::address_v4::loopback(), port));
  // No Nagle: a small frame goes out at once, as ours do, instead of now and
  // then waiting out the peer's delayed acknowledgement.
  c.set_option(ip::tcp::no_delay(true));
  Figures f;
  const std::string chunk(kChunk, 'x');
  char ack;
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < kBlob; sent += kChunk)
    boost::asio::write(c, boost::asio::buffer(chunk.data(), std::min(kChunk, kBlob - sent)));
  boost::asio::read(c, boost::asio::buffer(&ack, 1));
  f.mb_per_s = kBlob / 1e6 / seconds_since(start);
  start = Clock::now();
  for (std::size_t i = 0; i < kFrames; ++i) boost::asio::write(c, boost::asio::buffer(frame(i)));
  boost::asio::read(c, boost::asio::buffer(&ack, 1));
  f.frames_per_s = kFrames / seconds_since(start);
  served.get();
  return f;
}

std::shared_ptr<Endpoint> bind_one(const RelayServer& relay) {
  EndpointOptions options;
  options.key = device_sync::identity::generate();
  options.bind_address = "127.0.0.1";
  options.relays = {parse_relay_url(relay.url()).value()};
  options.alpns = {"bench/p2p"};
  auto ep = Endpoint::bind(std::move(options)).value();
  ep->wait_home_relay(std::chrono::seconds(10));
  return ep;
}

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

struct HandshakeMemory {
  double idle = 0, peak = 0, after = 0;  // MB
  std::size_t sent = 0;
};

// The endpoint runs in a child (forked before this process has threads);
// the parent sends the handshakes and reads the child's memory.
HandshakeMemory handshake_run(bool capped, std::size_t count) {
  int port_pipe[2], stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    EndpointOptions options;
    options.key = device_sync::identity::generate();
    options.bind_address = "127.0.0.1";
    options.alpns = {"bench/p2p"};
    if (!capped) {
      options.max_pending_handshakes = SIZE_MAX;
      options.max_pending_per_sender = SIZE_MAX;
      options.handshake_timeout = std::chrono::seconds(10);  // the transport's own default
    }
    auto ep = Endpoint::bind(std::move(options)).value();
    const std::uint16_t port = ep->local_addr().port();
    (void)!::write(port_pipe[1], &port, sizeof port);
    char byte;
    (void)!::read(stop_pipe[0], &byte, 1);
    ::_exit(0);
  }
  std::uint16_t port = 0;
  (void)!::read(port_pipe[0], &port, sizeof port);
  HandshakeMemory m;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.idle = status_mb(pid, "VmRSS");
  const SocketAddr to(boost::asio::ip::make_address("127.0.0.1"), port);
  unfinished_handshakes::Opener opener;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> sockets;
  for (int host = 1; host <= 200; ++host)
    sockets.push_back(std::make_unique<boost::asio::ip::udp::socket>(
        io, SocketAddr(boost::asio::ip::make_address("127.0.1." + std::to_string(host)), 0)));
  for (std::size_t n = 0; n < count; ++n) {
    if (opener.open_one(*sockets[n % sockets.size()], to, "bench/p2p")) ++m.sent;
    if (n % 200 == 199) std::this_thread::sleep_for(std::chrono::microseconds(500));  // kernel buffers
  }
  // The endpoint works through what it was sent, then gives the
  // handshakes up; the peak is the highest mark over all of it.
  std::this_thread::sleep_for(std::chrono::seconds(capped ? 8 : 13));
  m.peak = status_mb(pid, "VmHWM");
  m.after = status_mb(pid, "VmRSS");
  (void)!::write(stop_pipe[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {port_pipe[0], port_pipe[1], stop_pipe[0], stop_pipe[1]}) ::close(fd);
  return m;
}

}  // namespace

int main() {
  const char* env_count = std::getenv("RA_BENCH_HANDSHAKES");
  const std::size_t handshakes = env_count ? std::strtoull(env_count, nullptr, 10) : 20000;
  const HandshakeMemory uncapped = handshake_run(false, handshakes);
  const HandshakeMemory capped = handshake_run(true, handshakes);
  std::printf("p2p_bench: %zu unfinished handshakes from 200 loopback addresses (peer = no caps, as before)\n",
              capped.sent);
  std::printf("%-22s %8s %12s %12s\n", "service memory", "ratio", "ours", "peer");
  const auto mem_row = [](const char* name, double ours, double peer) {
    std::printf("%-22s %7.3fx %9.1f MB %9.1f MB\n", name, peer > 0 ? ours / peer : 0.0, ours, peer);
  };
  mem_row("growth at peak", capped.peak - capped.idle, uncapped.peak - uncapped.idle);
  mem_row("peak resident", capped.peak, uncapped.peak);
  mem_row("resident, given up", capped.after, uncapped.after);
  mem_row("resident at rest", capped.idle, uncapped.idle);

  auto relay = RelayServer::start("127.0.0.1", 0).value();
  auto a = bind_one(*relay);
  auto b = bind_one(*relay);
  PeerAddr direct{b->id(), std::nullopt, b->direct_addresses()};
  PeerAddr relayed{b->id(), b->home_relay(), {}};
  const Figures tcp = tcp_run();
  const Figures quic_direct = quic_run(*a, *b, direct);
  const Figures quic_relay = quic_run(*a, *b, relayed);
  std::printf("p2p_bench (loopback, same run; floor = plain TCP socket)\n");
  std::printf("%-22s %8s %12s %12s\n", "transfer", "ratio", "ours", "floor");
  auto row = [](const char* name, double ours, double floor, const char* unit) {
    std::printf("%-22s %7.3fx %9.1f %s %9.1f %s\n", name, ours / floor, ours, unit, floor, unit);
  };
  row("200 MB blob, direct", quic_direct.mb_per_s, tcp.mb_per_s, "MB/s");
  row("200 MB blob, relay", quic_relay.mb_per_s, tcp.mb_per_s, "MB/s");
  row("1000 frames, direct", quic_direct.frames_per_s, tcp.frames_per_s, "fr/s");
  row("1000 frames, relay", quic_relay.frames_per_s, tcp.frames_per_s, "fr/s");

  // The blob store: b serves a 200 MB file held in place.
  test_support::TempDir dir;
  {
    std::ofstream out(dir.path() / "blob.bin", std::ios::binary);
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t sent = 0; sent < kBlob; sent += kChunk) out.write(chunk.data(), std::min(kChunk, kBlob - sent));
  }
  auto served = device_sync::blobs::Store::open(dir.path() / "served", kBenchKey).value();
  const auto hash = served->add_in_place(dir.path() / "blob.bin").value();
  Router router(b);
  router.add(device_sync::blobs::kBlobsAlpn, std::make_shared<device_sync::blobs::BlobsProtocol>(served));
  router.spawn();
  row("200 MB store, direct", blob_run(*a, direct, hash, dir.path() / "direct"), tcp.mb_per_s, "MB/s");
  row("200 MB store, relay", blob_run(*a, relayed, hash, dir.path() / "relay"), tcp.mb_per_s, "MB/s");
  router.shutdown();
  a->close();
  b->close();
  return 0;
}
