// Store::download: the fetching side of the blob protocol.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "device_sync/blobs/file_io.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/blobs/store.hpp"

namespace device_sync::blobs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 1 << 20;

// What one request on one stream came to.
enum class Outcome { Complete, Failed, Restart };

struct Attempt {
  Outcome outcome = Outcome::Failed;
  std::string error;
  bool discard_partial = false;
};

// Hashes what the partial file already holds, so the download continues
// the hash instead of reading the file again at the end.
common::Result<std::uint64_t, std::string> hash_prefix(int fd, Hasher& hasher) {
  std::vector<char> buf(kPiece);
  std::uint64_t have = 0;
  for (;;) {
    auto n = pread_some(fd, buf.data(), buf.size(), have);
    if (!n) return common::Err(n.error());
    if (*n == 0) return have;
    hasher.update(buf.data(), *n);
    have += *n;
  }
}

Attempt fetch_into(transport::Connection& conn, const Hash& hash, int fd, Hasher& hasher, std::uint64_t& have,
                   const DownloadOptions& options) {
  auto failed = [](std::string why, bool discard = false) { return Attempt{Outcome::Failed, std::move(why), discard}; };
  auto stream = conn.open_bi();
  if (!stream) return failed("opening a stream: " + stream.error());
  if (auto w = stream->write(encode_request(hash, have)); !w) return failed("sending the request: " + w.error());
  if (auto f = stream->finish(); !f) return failed("sending the request: " + f.error());
  auto status = stream->read_exact(1);
  if (!status) return failed("reading the reply: " + status.error());
  switch (static_cast<ReplyStatus>((*status)[0])) {
    case ReplyStatus::Held: break;
    case ReplyStatus::NotHeld: return failed("the peer does not hold blob " + hash.to_hex());
    case ReplyStatus::BadOffset: return Attempt{Outcome::Restart, "the partial download is longer than the blob", true};
    default: return failed("the peer sent an unknown reply status");
  }
  auto size_bytes = stream->read_exact(8);
  if (!size_bytes) return failed("reading the reply: " + size_bytes.error());
  const std::uint64_t size = decode_u64_le(*size_bytes);
  if (have > size) return Attempt{Outcome::Restart, "the partial download is longer than the blob", true};
  for (;;) {
    if (options.cancel.cancelled()) return failed("download cancelled");
    auto piece = stream->read_some(kPiece);
    if (!piece) return failed("receiving the blob: " + piece.error());
    if (piece->empty()) break;
    if (have + piece->size() > size) return failed("the peer sent more bytes than the blob holds", true);
    if (auto w = write_all(fd, piece->data(), piece->size()); !w) return failed("writing the partial file: " + w.error());
    hasher.update(*piece);
    have += piece->size();
    if (options.progress) options.progress(have, size);
  }
  if (have < size)
    return failed("the peer ended the blob at " + std::to_string(have) + " of " + std::to_string(size) + " bytes");
  if (!(hasher.finalize() == hash))
    return Attempt{Outcome::Restart, "the received content does not match blob " + hash.to_hex(), true};
  return Attempt{Outcome::Complete, {}, false};
}

}  // namespace

common::Result<void, std::string> Store::download(transport::Endpoint& endpoint, const transport::PeerAddr& peer,
                                                  const Hash& hash, const DownloadOptions& options) {
  const auto lock_holder = download_lock(hash);
  std::lock_guard one_at_a_time(*lock_holder);
  if (source(hash)) return {};

  auto conn = endpoint.dial(peer, kBlobsAlpn, options.cancel);
  if (!conn) return common::Err(conn.error());
  struct Closer {
    transport::Connection& c;
    ~Closer() { c.close(0, "done"); }
  } closer{*conn};
  return fetch_locked(*conn, hash, options);
}

common::Result<void, std::string> Store::download_over(transport::Connection& conn, const Hash& hash,
                                                       const DownloadOptions& options) {
  const auto lock_holder = download_lock(hash);
  std::lock_guard one_at_a_time(*lock_holder);
  if (source(hash)) return {};
  return fetch_locked(conn, hash, options);
}

common::Result<void, std::string> Store::fetch_locked(transport::Connection& conn, const Hash& hash,
                                                      const DownloadOptions& options) {
  const fs::path part = partial_path(hash);
  // A resumed prefix may be what made the content wrong: then one fresh try.
  for (int round = 0;; ++round) {
    UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return common::Err("opening " + part.string() + ": " + errno_text());
    Hasher hasher;
    auto prefix = hash_prefix(fd.get(), hasher);
    if (!prefix) return common::Err("reading " + part.string() + ": " + prefix.error());
    std::uint64_t have = *prefix;
    const std::uint64_t resumed_from = have;
    Attempt attempt = fetch_into(conn, hash, fd.get(), hasher, have, options);
    if (attempt.outcome == Outcome::Complete) {
      if (::fdatasync(fd.get()) != 0) return common::Err("writing " + part.string() + ": " + errno_text());
      fd.reset();
      std::error_code ec;
      fs::rename(part, data_path(hash), ec);
      if (ec) return common::Err("storing blob " + hash.to_hex() + ": " + ec.message());
      return record_complete(hash, have);
    }
    if (attempt.discard_partial || have == 0) {
      fd.reset();
      ::unlink(part.c_str());
    }
    if (attempt.outcome == Outcome::Restart && round == 0 && resumed_from > 0) continue;
    return common::Err(std::move(attempt.error));
  }
}

}  // namespace device_sync::blobs
