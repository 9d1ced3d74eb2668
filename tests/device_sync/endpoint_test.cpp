// Two real endpoints on loopback UDP with ephemeral ports and a relay of our
// own, each with its own identity key.
#include "device_sync/transport/endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/router.hpp"
#include "common/hex.hpp"
#include "relay_client.hpp"
#include "unfinished_handshakes.hpp"

namespace {

using namespace device_sync::transport;
namespace identity = device_sync::identity;

const std::string kEcho = "test/echo";

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = RelayServer::start("127.0.0.1", 0);
    ASSERT_TRUE(r.ok()) << r.error();
    relay = std::move(*r);
    a = bind_one();
    b = bind_one();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->wait_home_relay(std::chrono::seconds(10)));
    ASSERT_TRUE(b->wait_home_relay(std::chrono::seconds(10)));
  }
  std::shared_ptr<Endpoint> bind_one() {
    EndpointOptions options;
    options.key = identity::generate();
    options.bind_address = "127.0.0.1";
    options.relays = {parse_relay_url(relay->url()).value()};
    options.alpns = {kEcho, "test/other"};
    options.idle_timeout = std::chrono::seconds(10);
    auto ep = Endpoint::bind(std::move(options));
    EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error());
    return ep.ok() ? *ep : nullptr;
  }
  PeerAddr addr_of(const Endpoint& ep, bool with_direct = true) {
    PeerAddr peer;
    peer.device_id = ep.id();
    peer.relay_url = ep.home_relay();
    if (with_direct) peer.direct = ep.direct_addresses();
    return peer;
  }
  // b answers one request: reads the client's frame and sends back `reply`.
  std::future<std::string> serve_once(std::string reply, std::size_t limit = 1024) {
    return std::async(std::launch::async, [this, reply, limit]() -> std::string {
      auto conn = b->accept(CancellationToken());
      if (!conn) return "accept: " + conn.error();
      auto stream = conn->accept_bi();
      if (!stream) return "stream: " + stream.error();
      auto request = stream->read_to_end(limit);
      if (!request) return "read: " + request.error();
      if (!stream->write(reply) || !stream->finish()) return "write failed";
      (void)stream->wait_acknowledged();
      const CloseInfo info = conn->closed();
      return conn->remote_id() + "|" + *request + "|" + std::to_string(info.code) + "|" + info.reason;
    });
  }
  std::unique_ptr<RelayServer> relay;
  std::shared_ptr<Endpoint> a, b;
};

TEST_F(Endpoints, HandshakeProvesBothIdsAndCarriesARequestAndItsAnswer) {
  auto served = serve_once("world");
  auto conn = a->dial(addr_of(*b), kEcho);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote_id(), b->id());
  EXPECT_FALSE(conn->relayed());
  auto stream = conn->open_bi().value();
  ASSERT_TRUE(stream.write("hello").ok());
  ASSERT_TRUE(stream.finish().ok());
  auto answer = stream.read_to_end(1024);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "world");
  conn->close(0, "done");
  EXPECT_EQ(served.get(), a->id() + "|hello|0|done");
  auto known = b->peer_info(a->id());
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->connection_type, "direct");
}

// After a restart the stored addresses may all be stale but one: they are
// tried side by side, so the live one answers without waiting out each dead
// one in turn (each attempt here may last the whole 10 s idle timeout).
TEST_F(Endpoints, StaleAddressesAreTriedSideBySideWithTheLiveOne) {
  std::vector<int> silent;  // sockets that take datagrams and never answer
  PeerAddr peer = addr_of(*b, false);
  peer.relay_url.reset();
  for (int idx = 0; idx < 3; ++idx) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    socklen_t len = sizeof(at);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    silent.push_back(fd);
    peer.direct.push_back(parse_socket_addr("127.0.0.1:" + std::to_string(ntohs(at.sin_port))).value());
  }
  for (const auto& addr : b->direct_addresses()) peer.direct.push_back(addr);
  auto served = serve_once("late but there");
  const auto begun = std::chrono::steady_clock::now();
  auto conn = a->dial(peer, kEcho);
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_LT(took, std::chrono::seconds(10)) << "the dead addresses were waited out one after the other";
  auto stream = conn->open_bi().value();
  ASSERT_TRUE(stream.write("hi").ok() && stream.finish().ok());
  EXPECT_EQ(stream.read_to_end(1024).value_or("?"), "late but there");
  conn->close(0, "done");
  EXPECT_EQ(served.get(), a->id() + "|hi|0|done");
  for (int fd : silent) ::close(fd);
}

TEST_F(Endpoints, DialRefusesAPeerWhoseKeyIsNotTheDialledId) {
  PeerAddr wrong = addr_of(*b);
  wrong.device_id = identity::generate().device_id();
  wrong.relay_url.reset();
  auto conn = a->dial(wrong, kEcho);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().find("not the dialled device id"), std::string::npos) << conn.error();
}

TEST_F(Endpoints, UnknownProtocolIsRefused) {
  PeerAddr peer = addr_of(*b);
  peer.relay_url.reset();
  auto conn = a->dial(peer, "test/unknown");
  EXPECT_FALSE(conn.ok());
}

TEST_F(Endpoints, ReaderTakesAFrameAtItsLimitAndRefusesOneByteMore) {
  for (const std::size_t size : {kMaxFrame, kMaxFrame + 1}) {
    auto served = std::async(std::launch::async, [this] {
      auto conn = b->accept(CancellationToken()).value();
      auto stream = conn.accept_bi().value();
      auto got = stream.read_to_end(kMaxFrame);
      conn.close(got ? 0 : 9, got ? std::to_string(got->size()) : got.error());
      return got.ok();
    });
    auto conn = a->dial(addr_of(*b), kEcho).value();
    auto stream = conn.open_bi().value();
    (void)stream.write(std::string(size, 'x'));
    (void)stream.finish();
    const CloseInfo info = conn.closed();
    EXPECT_EQ(served.get(), size == kMaxFrame) << size;
    EXPECT_EQ(info.code, size == kMaxFrame ? 0u : 9u) << info.reason;
  }
}

// A side that stops reading a request it finds too long can still answer
// on the same stream, and a side still writing to a reader that stopped
// hears so, where it once waited for room as long as the connection lived.
TEST_F(Endpoints, AReaderThatStopsReadingStillAnswersAndItsWriterHearsSo) {
  std::promise<void> writer_done;
  auto served = std::async(std::launch::async, [&]() -> std::string {
    auto conn = b->accept(CancellationToken()).value();
    auto stream = conn.accept_bi().value();
    if (stream.read_to_end(4).ok()) return "a too-long request was read";
    if (auto w = stream.write("too long"); !w) return "answer: " + w.error();
    if (auto f = stream.finish(); !f) return "finish: " + f.error();
    (void)stream.wait_acknowledged();
    writer_done.get_future().wait();
    return "answered";
  });
  auto conn = a->dial(addr_of(*b), kEcho).value();
  auto stream = conn.open_bi().value();
  // More than the reader's window and the writer's own queue, never finished.
  auto written = std::async(std::launch::async, [&] { return stream.write(std::string(16 << 20, 'x')); });
  const bool heard = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!heard) conn.close(7, "the writer never heard");
  auto result = written.get();
  EXPECT_TRUE(heard) << "the writer waited for room the reader will never make";
  EXPECT_FALSE(result.ok());
  if (!result.ok()) {
    EXPECT_EQ(result.error(), "the peer stopped reading the stream");
  }
  auto answer = stream.read_to_end(1024);
  writer_done.set_value();
  EXPECT_EQ(served.get(), "answered");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "too long");
  conn.close(0, "done");
}

TEST_F(Endpoints, PeerSeesTheApplicationCloseCodeAndReason) {
  struct Case {
    std::uint64_t code;
    std::string reason;
  } cases[] = {{0, "done"}, {1, "not a paired device"}, {2, "records payload too large"}};
  for (const auto& c : cases) {
    auto served = std::async(std::launch::async, [&] {
      auto conn = b->accept(CancellationToken()).value();
      conn.close(c.code, c.reason);
    });
    auto conn = a->dial(addr_of(*b), kEcho).value();
    const CloseInfo info = conn.closed();
    served.get();
    EXPECT_TRUE(info.application);
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.reason, c.reason);
  }
}

TEST_F(Endpoints, CancellationEndsAcceptAndDial) {
  CancellationToken token;
  auto waiting = std::async(std::launch::async, [&] { return b->accept(token); });
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  auto accepted = waiting.get();
  canceller.join();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error(), "cancelled");

  // A dial towards an address that never answers ends on the token too.
  PeerAddr silent;
  silent.device_id = b->id();
  silent.direct = {parse_socket_addr("127.0.0.1:9").value()};
  CancellationToken dial_token;
  dial_token.cancel();
  auto dialled = a->dial(silent, kEcho, dial_token);
  ASSERT_FALSE(dialled.ok());
  EXPECT_NE(dialled.error().find("cancelled"), std::string::npos) << dialled.error();
}

TEST_F(Endpoints, RelayCarriesTheExchangeWhenTheDirectPathIsCut) {
  const SocketAddr relay_addr = relay->local_addr();
  auto only_relay = [relay_addr](const SocketAddr& from, const SocketAddr&) { return from != relay_addr; };
  a->set_drop_filter(only_relay);
  b->set_drop_filter(only_relay);
  auto served = serve_once("via relay");
  auto conn = a->dial(addr_of(*b), kEcho);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_TRUE(conn->relayed());
  auto stream = conn->open_bi().value();
  ASSERT_TRUE(stream.finish().ok());
  EXPECT_EQ(stream.read_to_end(1024).value(), "via relay");
  conn->close(0, "done");
  EXPECT_EQ(served.get(), a->id() + "||0|done");
  EXPECT_EQ(b->peer_info(a->id())->connection_type, "relay");
}

// Refuses whatever its peer sends, as pairing refuses an oversized proof:
// reads one frame with a small limit and gives up.
class RefusingHandler : public ProtocolHandler {
 public:
  std::string debug() const override { return "RefusingHandler"; }
  common::Result<void, std::string> accept(Connection conn) override {
    auto stream = conn.accept_bi();
    if (!stream) return common::Err(stream.error());
    auto body = stream->read_to_end(4096);
    if (!body) return common::Err("refused: " + body.error());
    return {};
  }
};

TEST_F(Endpoints, ARefusedConnectionIsClosedAtOnceAndWhatItSentIsDropped) {
  Router router(b);
  router.add(kEcho, std::make_shared<RefusingHandler>());
  router.spawn();
  auto conn = a->dial(addr_of(*b), kEcho);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Several streams of several MB: far more than the handler reads.
  std::thread sender([conn = *conn]() mutable {
    for (int i = 0; i < 4; ++i) {
      auto stream = conn.open_bi();
      if (!stream || !stream->write(std::string(4 << 20, 'x'))) return;
    }
  });
  // Well before the idle timeout, which a sender that keeps sending never
  // reaches anyway.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<CloseInfo> ended;
  while (!(ended = conn->ended()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ended.has_value()) << "still open; the refusing side holds " << b->buffered_bytes() << " bytes";
  EXPECT_TRUE(ended->by_peer);
  EXPECT_EQ(ended->reason, "refused");
  EXPECT_EQ(b->buffered_bytes(), 0u);
  sender.join();
}

}  // namespace

// Strangers that begin handshakes and never finish them: each sender (here
// 127.0.0.1 and four more loopback addresses) gets only its share, all of
// them together no more than the cap, a peer from another address still
// gets through, and what was begun is given up after the handshake timeout.
TEST(UnfinishedHandshakes, AreCappedPerSenderAndInAllAndGivenUp) {
  EndpointOptions options;
  options.key = identity::generate();
  options.bind_address = "127.0.0.1";
  options.alpns = {kEcho};
  options.max_pending_per_sender = 4;
  options.max_pending_handshakes = 10;
  options.handshake_timeout = std::chrono::seconds(3);
  auto server = Endpoint::bind(std::move(options)).value();
  const SocketAddr to = server->local_addr();
  unfinished_handshakes::Opener opener;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> sockets;
  const auto open_from = [&](const std::string& ip, int count) {
    sockets.push_back(std::make_unique<boost::asio::ip::udp::socket>(
        io, SocketAddr(boost::asio::ip::make_address(ip), 0)));
    for (int n = 0; n < count; ++n) ASSERT_TRUE(opener.open_one(*sockets.back(), to, kEcho));
  };
  // Waits (up to 5 s) for the count to reach `want`, then a little longer
  // in case it goes past it.
  const auto settled = [&](std::size_t want) {
    for (int tries = 0; tries < 250 && server->pending_handshakes() != want; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return server->pending_handshakes();
  };
  open_from("127.0.0.1", 20);
  EXPECT_EQ(settled(4), 4u) << "one sender's share";
  open_from("127.0.0.2", 20);

  // A peer from another address still gets through while others hold
  // their shares.
  EndpointOptions peer_options;
  peer_options.key = identity::generate();
  peer_options.bind_address = "127.0.0.9";
  auto peer = Endpoint::bind(std::move(peer_options)).value();
  auto accepted = std::async(std::launch::async, [&] { return server->accept(CancellationToken()); });
  PeerAddr server_addr;
  server_addr.device_id = server->id();
  server_addr.direct = {to};
  auto conn = peer->dial(server_addr, kEcho);
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(accepted.get().ok());
  conn->close(0, "done");

  for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) open_from(ip, 20);
  EXPECT_EQ(settled(10), 10u) << "all senders together";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(settled(0), 0u) << "unfinished handshakes outlived their timeout";
}

namespace {

// One host behind the relay that registers many ids and begins handshakes
// under each of them: they count against the host it registered from as
// well as against each id, so many ids buy it no more than one.
TEST(UnfinishedHandshakes, ThroughTheRelayAreCappedPerRegisteringHostAsWellAsPerId) {
  auto relay = RelayServer::start("127.0.0.1", 0).value();
  EndpointOptions options;
  options.key = identity::generate();
  options.bind_address = "127.0.0.1";
  options.relays = {parse_relay_url(relay->url()).value()};
  options.alpns = {kEcho};
  options.max_pending_per_sender = 4;
  options.max_pending_handshakes = 100;
  auto server = Endpoint::bind(std::move(options)).value();
  ASSERT_TRUE(server->wait_home_relay(std::chrono::seconds(10)));
  const auto server_id = common::hex_decode(server->id()).value();
  const std::string forward_to = relay_wire::kForward + std::string(server_id.begin(), server_id.end());
  unfinished_handshakes::Opener opener;
  boost::asio::io_context io;
  std::vector<relay_client::RawDevice> devices;
  for (int id = 0; id < 8; ++id) {
    devices.push_back(relay_client::register_raw(relay->local_addr(), io));
    ASSERT_EQ(devices.back().reply, std::string(1, relay_wire::kRegistered));
    for (int n = 0; n < 2; ++n) {
      const std::string packet = opener.first_packet(devices.back().socket->local_endpoint(), relay->local_addr(), kEcho);
      ASSERT_FALSE(packet.empty());
      devices.back().socket->send_to(boost::asio::buffer(forward_to + packet), relay->local_addr());
    }
  }
  for (int tries = 0; tries < 100 && server->pending_handshakes() < 4; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server->pending_handshakes(), 4u) << "8 ids of one host, 2 handshakes each";
}

}  // namespace
