// The blob store on real files in a temporary folder, and downloads between
// two real endpoints on loopback, the serving one behind a router.
#include "device_sync/blobs/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "db/crypto.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/sync/blob_transfer.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/router.hpp"
#include "test_support.hpp"

namespace {

using namespace device_sync;
using blobs::Status;
namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(BlobHash, KnownVectorsAndBothTextForms) {
  const std::string empty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  const std::string abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
  EXPECT_EQ(blobs::hash_bytes("").to_hex(), empty);
  EXPECT_EQ(blobs::hash_bytes("abc").to_hex(), abc);
  // The published vectors' input (byte i is i % 251) past one chunk and
  // across many, where the SIMD kernels take over.
  const std::pair<std::size_t, std::string> vectors[] = {
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& [len, hex] : vectors) {
    std::string input(len, '\0');
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i % 251);
    EXPECT_EQ(blobs::hash_bytes(input).to_hex(), hex) << len;
  }
  // Beyond one 1024-byte chunk, fed in uneven pieces.
  const std::string big = random_bytes(200'000, 1);
  blobs::Hasher hasher;
  for (std::size_t pos = 0; pos < big.size(); pos += 777) hasher.update(std::string_view(big).substr(pos, 777));
  EXPECT_EQ(hasher.finalize(), blobs::hash_bytes(big));

  EXPECT_EQ(blobs::parse_hash(empty).value().to_hex(), empty);
  EXPECT_EQ(blobs::parse_hash("v4jutopv7gq2nicajxvdnxgjjgn4wjojvxarfn6mtkj4vza7gjra").value().to_hex(), empty);
  EXPECT_EQ(blobs::parse_hash("mq33hlbyizith75whn2soounwvemkwcglv45wa75gwogzvn5twcq").value().to_hex(), abc);
  for (const std::string& bad : {std::string(""), empty.substr(1), empty + "0", "z" + empty.substr(1),
                                std::string("v4jutopv7gq2nicajxvdnxgjjgn4wjojvxarfn6mtkj4vza7gjr1"),
                                std::string("v4jutopv7gq2nicajxvdnxgjjgn4wjojvxarfn6mtkj4vza7gjrb")})
    EXPECT_FALSE(blobs::parse_hash(bad).ok()) << bad;
}

// A database key as the installation keeps one: 64 hex digits.
const std::string kKey(64, 'a');

class BlobStore : public ::testing::Test {
 protected:
  void SetUp() override { store = blobs::Store::open(dir.path() / "device-sync-blobs", kKey).value(); }
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = dir.path() / name;
    test_support::write_file(p, content);
    return p;
  }
  test_support::TempDir dir;
  std::shared_ptr<blobs::Store> store;
};

TEST_F(BlobStore, AddInPlaceHoldsTheFileOnlyWhileItIsUnchanged) {
  const fs::path f = file("note.md", "first version");
  const auto hash = store->add_in_place(f).value();
  EXPECT_EQ(hash, blobs::hash_bytes("first version"));
  EXPECT_EQ(store->status(hash), Status::Complete);
  EXPECT_TRUE(fs::exists(dir.path() / "device-sync-blobs" / "blobs.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "device-sync-blobs" / "data" / hash.to_hex())) << "added in place, not copied";
  EXPECT_EQ(store->status(blobs::hash_bytes("other")), Status::Absent);

  // The index survives a reopen.
  store = blobs::Store::open(dir.path() / "device-sync-blobs", kKey).value();
  EXPECT_EQ(store->status(hash), Status::Complete);

  test_support::write_file(f, "second version, longer");
  EXPECT_EQ(store->status(hash), Status::Absent);
  fs::remove(f);
  EXPECT_FALSE(store->add_in_place(f).ok());
  EXPECT_FALSE(store->add_in_place(dir.path()).ok());
}

TEST_F(BlobStore, ExportCopiesExactlyTheBlob) {
  const std::string content = random_bytes(3 * 1024 * 1024 + 5, 2);
  const auto hash = store->add_in_place(file("big.bin", content)).value();
  const fs::path out = dir.path() / "out.bin";
  ASSERT_TRUE(store->export_to(hash, out).ok());
  EXPECT_EQ(test_support::read_file(out), content);

  // CreateNew never clobbers; Replace overwrites a regular file.
  test_support::write_file(out, "user's own");
  EXPECT_FALSE(store->export_to(hash, out).ok());
  EXPECT_EQ(test_support::read_file(out), "user's own");
  ASSERT_TRUE(store->export_to(hash, out, blobs::ExportMode::Replace).ok());
  EXPECT_EQ(test_support::read_file(out), content);

  // Neither mode writes through a symbolic link.
  const fs::path target = dir.path() / "elsewhere.txt";
  test_support::write_file(target, "keep");
  fs::create_symlink(target, dir.path() / "link.bin");
  for (auto mode : {blobs::ExportMode::CreateNew, blobs::ExportMode::Replace})
    EXPECT_FALSE(store->export_to(hash, dir.path() / "link.bin", mode).ok());
  EXPECT_EQ(test_support::read_file(target), "keep");

  EXPECT_FALSE(store->export_to(blobs::hash_bytes("absent"), dir.path() / "none.bin").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "none.bin"));
  EXPECT_FALSE(store->export_to(hash, "relative.bin").ok());
}

// The index names the user's files and their hashes: it is encrypted with
// the database key, and a plain one left by an older version is rebuilt.
TEST_F(BlobStore, IndexIsEncryptedWithTheDatabaseKey) {
  const auto hash = store->add_in_place(file("secret-plans.md", "plans")).value();
  store.reset();
  const std::string index = test_support::read_file(dir.path() / "device-sync-blobs" / "blobs.db");
  EXPECT_FALSE(index.starts_with("SQLite format 3")) << "plain SQLite index";
  EXPECT_EQ(index.find("secret-plans"), std::string::npos);
  store = blobs::Store::open(dir.path() / "device-sync-blobs", kKey).value();
  EXPECT_EQ(store->status(hash), Status::Complete) << "the keyed index reopens";
  store.reset();
  // Opened with another key (an index from before it was encrypted reads
  // the same way): rebuilt empty rather than failing sync, and said once,
  // with the reason; the rebuilt index then opens without a word.
  for (const int open : {1, 2}) {
    test_support::CaptureStdout out;
    store = blobs::Store::open(dir.path() / "device-sync-blobs", std::string(64, 'b')).value();
    const std::string said = out.finish();
    if (open == 1) {
      EXPECT_NE(said.find("rebuilt the blob index"), std::string::npos) << said;
      EXPECT_NE(said.find("not a database"), std::string::npos) << "the reason: " << said;
      EXPECT_EQ(said.find("rebuilt", said.find("rebuilt") + 1), std::string::npos) << "said twice: " << said;
    } else {
      EXPECT_EQ(said.find("rebuilt"), std::string::npos) << said;
    }
    EXPECT_EQ(store->status(hash), Status::Absent);
    store.reset();
  }
}

// An index that opens with the key but cannot be used now (another
// connection holds it locked, as a stuck process would) is no old index:
// the open fails with the reason, and the index and what it lists stay.
TEST_F(BlobStore, ABusyIndexIsKeptAndTheOpenFails) {
  const auto hash = store->add_in_place(file("kept.md", "kept")).value();
  store.reset();
  const fs::path folder = dir.path() / "device-sync-blobs";
  {
    auto holder = db::Connection::open((folder / "blobs.db").string()).value();
    ASSERT_TRUE(db::crypto::run_pragma(holder, "PRAGMA key = " + db::crypto::raw_key_literal(kKey)).ok());
    ASSERT_TRUE(holder.execute_batch("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                     "INSERT INTO blobs (hash, size, added_at) VALUES ('held', 1, 1);")
                    .ok());
    auto busy = blobs::Store::open(folder, kKey);
    ASSERT_FALSE(busy.ok()) << "opened while another connection holds the index";
    EXPECT_NE(busy.error().find("locked"), std::string::npos) << busy.error();
    ASSERT_TRUE(holder.execute_batch("ROLLBACK;").ok());
  }
  store = blobs::Store::open(folder, kKey).value();
  EXPECT_EQ(store->status(hash), Status::Complete) << "the index was rebuilt while it was busy";
}

// What a batch of the index's writes holds is seen by the store at once and
// by any other reader of the index only when the last overlapping batch
// ends; a batch whose writes cannot be committed leaves the store usable.
TEST_F(BlobStore, ABatchOfIndexWritesCommitsWhenTheLastOverlappingOneEnds) {
  const fs::path index = dir.path() / "device-sync-blobs" / "blobs.db";
  const auto rows_seen_elsewhere = [&] {
    auto reader = db::Connection::open(index.string()).value();
    EXPECT_TRUE(db::crypto::run_pragma(reader, "PRAGMA key = " + db::crypto::raw_key_literal(kKey)).ok());
    auto stmt = reader.prepare("SELECT COUNT(*) FROM blob_sources").value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.int64(0).value();
  };
  std::vector<blobs::Hash> hashes;
  {
    std::optional<blobs::Store::WriteBatch> outer(std::in_place, *store);
    {
      blobs::Store::WriteBatch inner(*store);
      for (int i = 0; i < 50; ++i)
        hashes.push_back(store->add_in_place(file("n" + std::to_string(i) + ".md", "note " + std::to_string(i))).value());
    }
    for (const auto& hash : hashes) EXPECT_EQ(store->status(hash), Status::Complete);
    EXPECT_EQ(rows_seen_elsewhere(), 0) << "committed before the last batch ended";
    outer.reset();
  }
  EXPECT_EQ(rows_seen_elsewhere(), 50);

  // Another connection holds the index: the batch's write fails, and once
  // the index is free the store writes again.
  {
    auto holder = db::Connection::open(index.string()).value();
    ASSERT_TRUE(db::crypto::run_pragma(holder, "PRAGMA key = " + db::crypto::raw_key_literal(kKey)).ok());
    ASSERT_TRUE(holder.execute_batch("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE;").ok());
    {
      blobs::Store::WriteBatch batch(*store);
      EXPECT_FALSE(store->add_in_place(file("held.md", "held")).ok());
    }
    ASSERT_TRUE(holder.execute_batch("ROLLBACK;").ok());
  }
  EXPECT_TRUE(store->add_in_place(file("after.md", "after")).ok());
  EXPECT_EQ(rows_seen_elsewhere(), 51);
}

// An in-place file rewritten with the same size and time stamp still looks
// unchanged; the export must notice the content and leave nothing behind.
TEST_F(BlobStore, ExportOfAnInPlaceFileEditedBehindItsStampFails) {
  const fs::path f = file("doc.txt", "aaaaaaaaaa");
  const auto hash = store->add_in_place(f).value();
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  test_support::write_file(f, "bbbbbbbbbb");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  ASSERT_EQ(store->status(hash), Status::Complete);

  auto r = store->export_to(hash, dir.path() / "copy.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("no longer holds"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir.path() / "copy.txt"));
}

// Two endpoints on loopback: `server` serves its store through a router,
// `client` downloads into its own store.
class BlobTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_store = blobs::Store::open(dir.path() / "server-blobs", kKey).value();
    client_store = blobs::Store::open(dir.path() / "client-blobs", kKey).value();
    server = bind_one();
    client = bind_one();
    router = std::make_shared<transport::Router>(server);
    router->add(blobs::kBlobsAlpn, std::make_shared<blobs::BlobsProtocol>(server_store));
    router->spawn();
  }
  void TearDown() override {
    router->shutdown();
    client->close();
  }
  std::shared_ptr<transport::Endpoint> bind_one() {
    transport::EndpointOptions options;
    options.key = identity::generate();
    options.bind_address = "127.0.0.1";
    options.idle_timeout = std::chrono::seconds(10);
    return transport::Endpoint::bind(std::move(options)).value();
  }
  transport::PeerAddr server_addr() const {
    transport::PeerAddr peer;
    peer.device_id = server->id();
    peer.direct = server->direct_addresses();
    return peer;
  }
  blobs::Hash serve(const std::string& name, const std::string& content) {
    const fs::path p = dir.path() / name;
    test_support::write_file(p, content);
    return server_store->add_in_place(p).value();
  }
  std::string fetched(const blobs::Hash& hash) {
    const fs::path out = dir.path() / ("fetched-" + hash.to_hex());
    fs::remove(out);
    auto r = client_store->export_to(hash, out);
    return r.ok() ? test_support::read_file(out) : "export failed: " + r.error();
  }

  test_support::TempDir dir;
  std::shared_ptr<blobs::Store> server_store, client_store;
  std::shared_ptr<transport::Endpoint> server, client;
  std::shared_ptr<transport::Router> router;
};

TEST_F(BlobTransfer, DownloadsVerifiedBlobsOfAnySize) {
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1 << 20), std::size_t(5'000'003)}) {
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    const auto hash = serve("f" + std::to_string(size), content);
    auto r = client_store->download(*client, server_addr(), hash);
    ASSERT_TRUE(r.ok()) << size << ": " << r.error();
    EXPECT_EQ(client_store->status(hash), Status::Complete);
    EXPECT_EQ(fetched(hash), content) << size;
    EXPECT_FALSE(fs::exists(client_store->partial_path(hash)));
  }
  // A blob the peer does not hold fails without leaving a partial.
  const auto missing = blobs::hash_bytes("nobody has this");
  auto r = client_store->download(*client, server_addr(), missing);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("does not hold"), std::string::npos) << r.error();
  EXPECT_EQ(client_store->status(missing), Status::Absent);

  // Downloaded blobs are served on in turn.
  auto third = blobs::Store::open(dir.path() / "third-blobs", kKey).value();
  const auto hash = serve("again", "served on");
  ASSERT_TRUE(client_store->download(*client, server_addr(), hash).ok());
  auto client_router = std::make_shared<transport::Router>(client);
  client_router->add(blobs::kBlobsAlpn, std::make_shared<blobs::BlobsProtocol>(client_store));
  client_router->spawn();
  fs::remove(dir.path() / "again");  // the first server no longer has it
  auto other = bind_one();
  transport::PeerAddr via_client{client->id(), std::nullopt, client->direct_addresses()};
  ASSERT_TRUE(third->download(*other, via_client, hash).ok());
  EXPECT_EQ(third->status(hash), Status::Complete);
  other->close();
  client_router->shutdown();
}

// A received file is kept once, in the vault; what no manifest names any
// more (a deleted file's content, an unfinished download) leaves the store.
TEST_F(BlobTransfer, AReceivedBlobMovesOutAndUnnamedBlobsAreRemoved) {
  const std::string content = random_bytes(300'000, 3);
  const auto hash = serve("kept.bin", content);
  ASSERT_TRUE(client_store->download(*client, server_addr(), hash).ok());
  const fs::path data = dir.path() / "client-blobs" / "data" / hash.to_hex();
  ASSERT_TRUE(fs::exists(data));
  const fs::path out = dir.path() / "vault-copy.bin";
  ASSERT_TRUE(client_store->move_to(hash, out).ok());
  EXPECT_EQ(test_support::read_file(out), content);
  EXPECT_FALSE(fs::exists(data)) << "the received copy stays in the store as well";
  EXPECT_FALSE(client_store->move_to(hash, dir.path() / "again.bin").ok());

  const auto deleted = serve("deleted.bin", "content of a file deleted since");
  const auto named = serve("named.bin", "content a manifest still names");
  ASSERT_TRUE(client_store->download(*client, server_addr(), deleted).ok());
  ASSERT_TRUE(client_store->download(*client, server_addr(), named).ok());
  test_support::write_file(client_store->partial_path(blobs::hash_bytes("unfinished")), "half");
  EXPECT_EQ(client_store->remove_all_but({named.to_hex()}), 1u);
  EXPECT_EQ(client_store->status(deleted), Status::Absent);
  EXPECT_EQ(client_store->status(named), Status::Complete);
  EXPECT_FALSE(fs::exists(client_store->partial_path(blobs::hash_bytes("unfinished"))));
}

TEST_F(BlobTransfer, ACutDownloadResumesFromItsPartial) {
  const std::string content = random_bytes(6 * 1024 * 1024, 7);
  const auto hash = serve("big", content);
  blobs::DownloadOptions cut;
  cut.progress = [&](std::uint64_t have, std::uint64_t) {
    if (have >= 2 * 1024 * 1024) cut.cancel.cancel();
  };
  ASSERT_FALSE(client_store->download(*client, server_addr(), hash, cut).ok());
  EXPECT_EQ(client_store->status(hash), Status::Partial);
  const auto kept = fs::file_size(client_store->partial_path(hash));
  EXPECT_GE(kept, 2u * 1024 * 1024);
  EXPECT_LT(kept, content.size());

  std::uint64_t first_seen = 0;
  blobs::DownloadOptions resume;
  resume.progress = [&](std::uint64_t have, std::uint64_t) {
    if (!first_seen) first_seen = have;
  };
  auto r = client_store->download(*client, server_addr(), hash, resume);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GT(first_seen, kept) << "the second download continued after the kept bytes";
  EXPECT_LE(first_seen, kept + (1u << 20));
  EXPECT_EQ(fetched(hash), content);
}

TEST_F(BlobTransfer, WrongBytesNeverCountAsComplete) {
  const std::string content = random_bytes(300'000, 9);
  const auto hash = serve("doc", content);
  // A partial whose bytes are wrong: the first try fails its check, the
  // download starts over and completes.
  std::string wrong = content.substr(0, 100'000);
  wrong[50] ^= 1;
  test_support::write_file(client_store->partial_path(hash), wrong);
  auto r = client_store->download(*client, server_addr(), hash);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fetched(hash), content);

  // A server whose in-place file changed behind its stamp sends bytes that
  // are not the blob: the download fails and keeps nothing.
  const fs::path f = dir.path() / "doc2";
  test_support::write_file(f, "0123456789");
  const auto hash2 = server_store->add_in_place(f).value();
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  test_support::write_file(f, "9876543210");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  r = client_store->download(*client, server_addr(), hash2);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
  EXPECT_EQ(client_store->status(hash2), Status::Absent);
}

// Through the relay only (no direct address given): bursts of datagrams pass
// the relay whole and the blob still arrives verified.
TEST_F(BlobTransfer, ARelayedDownloadArrivesWhole) {
  auto relay = transport::RelayServer::start("127.0.0.1", 0).value();
  auto with_relay = [&] {
    transport::EndpointOptions options;
    options.key = identity::generate();
    options.bind_address = "127.0.0.1";
    options.relays = {transport::parse_relay_url(relay->url()).value()};
    auto ep = transport::Endpoint::bind(std::move(options)).value();
    EXPECT_TRUE(ep->wait_home_relay(std::chrono::seconds(10)));
    return ep;
  };
  auto far_server = with_relay();
  auto far_client = with_relay();
  transport::Router far_router(far_server);
  far_router.add(blobs::kBlobsAlpn, std::make_shared<blobs::BlobsProtocol>(server_store));
  far_router.spawn();
  const std::string content = random_bytes(8 * 1024 * 1024 + 17, 11);
  const auto hash = serve("relayed", content);
  transport::PeerAddr via_relay{far_server->id(), far_server->home_relay(), {}};
  auto r = client_store->download(*far_client, via_relay, hash);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fetched(hash), content);
  far_router.shutdown();
  far_client->close();
}

// Every download is a connection with its own thread on the serving side; a
// long-running service must not keep the ended ones.
TEST_F(BlobTransfer, EndedConnectionThreadsDoNotPileUp) {
  for (int i = 0; i < 40; ++i) {
    const auto hash = serve("small" + std::to_string(i), "blob number " + std::to_string(i));
    ASSERT_TRUE(client_store->download(*client, server_addr(), hash).ok()) << i;
  }
  EXPECT_LT(router->connection_threads(), 10u);
}

// A source on a link that has stalled: it says it holds the blob and then
// sends nothing until the fetching side closes the connection (or the test
// gives up on it).
class StalledBlobs : public transport::ProtocolHandler {
 public:
  explicit StalledBlobs(std::uint64_t size) : size_(size) {}
  std::string debug() const override { return "StalledBlobs"; }
  common::Result<void, std::string> accept(transport::Connection conn) override {
    auto stream = conn.accept_bi();
    if (!stream) return {};
    (void)stream->read_to_end(blobs::kRequestSize);
    ++asked;
    (void)stream->write(blobs::encode_reply_header(blobs::ReplyStatus::Held, size_));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!conn.ended() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (conn.ended()) ++closed_by_fetcher;
    conn.close(0, "done");
    return {};
  }
  std::atomic<int> asked{0}, closed_by_fetcher{0};

 private:
  std::uint64_t size_;
};

// A download cut earlier resumes from the source that sends first, whatever
// order the sources come in: not from a stalled one (asked or reached too
// late to be asked), not from one that lacks the blob; when none can send
// it, every source's reason is named.
TEST_F(BlobTransfer, AResumedDownloadTakesTheSourceThatSendsFirst) {
  const std::string content = random_bytes(3 * 1024 * 1024 + 5, 21);
  const auto hash = serve("resumed.bin", content);
  auto stalled_endpoint = bind_one(), empty_endpoint = bind_one();
  auto stalled = std::make_shared<StalledBlobs>(content.size());
  transport::Router stalled_router(stalled_endpoint), empty_router(empty_endpoint);
  stalled_router.add(blobs::kBlobsAlpn, stalled);
  stalled_router.spawn();
  empty_router.add(blobs::kBlobsAlpn,
                   std::make_shared<blobs::BlobsProtocol>(blobs::Store::open(dir.path() / "empty-blobs", kKey).value()));
  empty_router.spawn();
  auto addr = [](const std::shared_ptr<transport::Endpoint>& ep) {
    return transport::PeerAddr{ep->id(), std::nullopt, ep->direct_addresses()};
  };
  struct Case {
    const char* what;
    std::vector<transport::PeerAddr> in_pass_order;
    bool arrives;
    bool stalled_answers_late = false;  // its link drops everything while the others send
  };
  const Case cases[] = {
      {"stalled first", {addr(stalled_endpoint), server_addr()}, true},
      {"stalled and late first", {addr(stalled_endpoint), server_addr()}, true, true},
      {"lacking first", {addr(empty_endpoint), server_addr()}, true},
      {"none holds it", {addr(empty_endpoint), addr(empty_endpoint)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::write_file(client_store->partial_path(hash), content.substr(0, 1024 * 1024));
    const int asked_before = stalled->asked, closed_before = stalled->closed_by_fetcher;
    stalled_endpoint->set_drop_filter(
        [late = c.stalled_answers_late](const transport::SocketAddr&, const transport::SocketAddr&) { return late; });
    sync::BlobPeer from{client, client_store, c.in_pass_order.front(), nullptr, [&] {
                          return std::vector<transport::PeerAddr>(c.in_pass_order.begin() + 1, c.in_pass_order.end());
                        }};
    auto got = sync::download_blob(from, hash);
    if (!c.arrives) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().find("does not hold"), std::string::npos) << got.error();
      EXPECT_EQ(client_store->status(hash), Status::Partial) << "the kept part is kept for the next try";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(fetched(hash), content);
    ASSERT_TRUE(client_store->move_to(hash, dir.path() / ("out-" + std::to_string(&c - cases))).ok());
    if (c.in_pass_order.front().device_id == stalled_endpoint->id()) {
      // A source is asked only while no other has sent: on a busy computer
      // the stalled one may be reached after the winner is known, and is
      // then not asked at all. Asked, it is let go.
      const int asked = stalled->asked - asked_before;
      EXPECT_LE(asked, 1);
      if (c.stalled_answers_late) {
        EXPECT_EQ(asked, 0);
      }
      for (int i = 0; i < 500 && stalled->closed_by_fetcher - closed_before < asked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(stalled->closed_by_fetcher - closed_before, asked)
          << "a stalled source that was asked is let go once another has sent";
    }
  }
  stalled_endpoint->set_drop_filter([](const transport::SocketAddr&, const transport::SocketAddr&) { return false; });
  stalled_router.shutdown();
  empty_router.shutdown();
}

}  // namespace
