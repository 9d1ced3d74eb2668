// Store::download: the fetching side of the blob protocol.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.hpp"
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

// An unfinished download opened for appending, its bytes hashed.
struct Partial {
  UniqueFd fd;
  Hasher hasher;
  std::uint64_t have = 0;
};

common::Result<Partial, std::string> open_partial(const fs::path& part) {
  Partial partial;
  partial.fd = UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!partial.fd) return common::Err("opening " + part.string() + ": " + errno_text());
  auto prefix = hash_prefix(partial.fd.get(), partial.hasher);
  if (!prefix) return common::Err("reading " + part.string() + ": " + prefix.error());
  partial.have = *prefix;
  return partial;
}

Attempt failed_attempt(std::string why, bool discard = false) {
  return Attempt{Outcome::Failed, std::move(why), discard};
}

// A request sent and its reply's header read: the bytes from `offset` on
// follow on `stream`.
struct Reply {
  std::optional<transport::Stream> stream;
  std::uint64_t size = 0;
};

common::Result<Reply, Attempt> ask(transport::Connection& conn, const Hash& hash, std::uint64_t offset) {
  auto stream = conn.open_bi();
  if (!stream) return common::Err(failed_attempt("opening a stream: " + stream.error()));
  if (auto w = stream->write(encode_request(hash, offset)); !w)
    return common::Err(failed_attempt("sending the request: " + w.error()));
  if (auto f = stream->finish(); !f) return common::Err(failed_attempt("sending the request: " + f.error()));
  auto status = stream->read_exact(1);
  if (!status) return common::Err(failed_attempt("reading the reply: " + status.error()));
  switch (static_cast<ReplyStatus>((*status)[0])) {
    case ReplyStatus::Held: break;
    case ReplyStatus::NotHeld: return common::Err(failed_attempt("the peer does not hold blob " + hash.to_hex()));
    case ReplyStatus::BadOffset:
      return common::Err(Attempt{Outcome::Restart, "the partial download is longer than the blob", true});
    default: return common::Err(failed_attempt("the peer sent an unknown reply status"));
  }
  auto size_bytes = stream->read_exact(8);
  if (!size_bytes) return common::Err(failed_attempt("reading the reply: " + size_bytes.error()));
  const std::uint64_t size = decode_u64_le(*size_bytes);
  if (offset > size) return common::Err(Attempt{Outcome::Restart, "the partial download is longer than the blob", true});
  return Reply{std::move(*stream), size};
}

// Appends received bytes to the partial file and the running hash.
Attempt take(std::string_view piece, int fd, Hasher& hasher, std::uint64_t& have, std::uint64_t size,
             const DownloadOptions& options) {
  if (have + piece.size() > size) return failed_attempt("the peer sent more bytes than the blob holds", true);
  if (auto w = write_all(fd, piece.data(), piece.size()); !w) return failed_attempt("writing the partial file: " + w.error());
  hasher.update(piece);
  have += piece.size();
  if (options.progress) options.progress(have, size);
  return Attempt{Outcome::Complete, {}, false};
}

// The rest of a reply, until the peer finishes, then the whole blob checked.
Attempt receive(Reply& reply, const Hash& hash, int fd, Hasher& hasher, std::uint64_t& have,
                const DownloadOptions& options) {
  for (;;) {
    if (options.cancel.cancelled()) return failed_attempt("download cancelled");
    auto piece = reply.stream->read_some(kPiece);
    if (!piece) return failed_attempt("receiving the blob: " + piece.error());
    if (piece->empty()) break;
    if (Attempt took = take(*piece, fd, hasher, have, reply.size, options); took.outcome != Outcome::Complete)
      return took;
  }
  if (have < reply.size)
    return failed_attempt("the peer ended the blob at " + std::to_string(have) + " of " + std::to_string(reply.size) +
                          " bytes");
  if (!(hasher.finalize() == hash))
    return Attempt{Outcome::Restart, "the received content does not match blob " + hash.to_hex(), true};
  return Attempt{Outcome::Complete, {}, false};
}

Attempt fetch_into(transport::Connection& conn, const Hash& hash, int fd, Hasher& hasher, std::uint64_t& have,
                   const DownloadOptions& options) {
  auto reply = ask(conn, hash, have);
  if (!reply) return std::move(reply.error());
  return receive(*reply, hash, fd, hasher, have, options);
}

// How much of a blob each source of a race must deliver before one is
// chosen: enough that a slow link shows as slow even when the fast source
// took a moment to find the blob (a second at 2 Mbit/s is a quarter of it),
// little enough that the losers' share is small against a resumed large file.
constexpr std::uint64_t kRaceProbe = 1024 * 1024;

// The source of a race that delivered its first bytes first, with its
// connection and those bytes; the others' errors when none did.
struct RaceWinner {
  std::optional<transport::Connection> conn;
  Reply reply;
  std::string first_bytes;
};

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

common::Result<void, std::string> Store::download_fastest(transport::Endpoint& endpoint,
                                                          const std::vector<transport::PeerAddr>& sources,
                                                          const Hash& hash, const DownloadOptions& options) {
  if (sources.empty()) return common::Err(std::string("no device to fetch blob ") + hash.to_hex() + " from");
  if (sources.size() == 1) return download(endpoint, sources.front(), hash, options);
  const auto lock_holder = download_lock(hash);
  std::lock_guard one_at_a_time(*lock_holder);
  if (source(hash)) return {};

  const fs::path part = partial_path(hash);
  std::error_code ec;
  const std::uint64_t offset = fs::exists(part, ec) ? fs::file_size(part, ec) : 0;
  if (ec) return common::Err("reading " + part.string() + ": " + ec.message());

  // Every source is asked for the bytes after the partial at once; the
  // first to deliver kRaceProbe of them (or all that is left) carries on,
  // the others are closed as soon as it is known.
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<std::size_t> winner;
  RaceWinner won;
  std::vector<std::optional<transport::Connection>> conns(sources.size());
  std::vector<std::string> errors(sources.size());
  std::size_t finished = 0;
  transport::CancellationToken stop;
  std::vector<std::thread> racers;
  for (std::size_t idx = 0; idx < sources.size(); ++idx)
    racers.emplace_back([&, idx] {
      auto lost = [&](std::string why) {
        std::lock_guard lock(mutex);
        errors[idx] = std::move(why);
        ++finished;
        settled.notify_all();
      };
      auto conn = endpoint.dial(sources[idx], kBlobsAlpn, stop);
      if (!conn) return lost(conn.error());
      {
        std::lock_guard lock(mutex);
        if (winner) {
          conn->close(0, "done");
          ++finished;
          settled.notify_all();
          return;
        }
        conns[idx] = *conn;
      }
      auto reply = ask(*conn, hash, offset);
      if (!reply) return lost(reply.error().error);
      const std::uint64_t want = std::min(kRaceProbe, reply->size - offset);
      std::string first;
      while (first.size() < want && !stop.cancelled()) {
        auto piece = reply->stream->read_some(static_cast<std::size_t>(want - first.size()));
        if (!piece) return lost("receiving the blob: " + piece.error());
        if (piece->empty()) break;
        first += *piece;
      }
      std::lock_guard lock(mutex);
      if (!winner && first.size() >= want) {
        winner = idx;
        won = RaceWinner{*conn, std::move(*reply), std::move(first)};
      } else if (errors[idx].empty()) {
        errors[idx] = "another device answered first";
      }
      ++finished;
      settled.notify_all();
    });
  {
    std::unique_lock lock(mutex);
    settled.wait(lock, [&] { return winner || finished == sources.size(); });
    stop.cancel();
    for (std::size_t idx = 0; idx < conns.size(); ++idx)
      if (conns[idx] && idx != winner) conns[idx]->close(0, "done");
  }
  for (auto& racer : racers) racer.join();
  if (!winner) {
    std::string why = "no device could send blob " + hash.to_hex();
    for (std::size_t idx = 0; idx < sources.size(); ++idx)
      why += (idx == 0 ? ": " : "; ") + sources[idx].device_id.substr(0, 10) + ": " + errors[idx];
    return common::Err(std::move(why));
  }
  struct Closer {
    transport::Connection& c;
    ~Closer() { c.close(0, "done"); }
  } closer{*won.conn};
  std::string others;
  for (std::size_t idx = 0; idx < sources.size(); ++idx)
    if (idx != *winner) others += "; " + sources[idx].device_id.substr(0, 10) + ": " + errors[idx];
  common::log_info("device sync: resuming blob {} at byte {} from {}, the first of {} devices to send it{}",
                   hash.to_hex().substr(0, 10), offset, sources[*winner].device_id.substr(0, 10), sources.size(),
                   others);

  TRY_ASSIGN(Partial partial, open_partial(part));
  Attempt attempt{Outcome::Restart, "the partial download changed during the race", false};
  if (partial.have == offset) {
    attempt = take(won.first_bytes, partial.fd.get(), partial.hasher, partial.have, won.reply.size, options);
    if (attempt.outcome == Outcome::Complete)
      attempt = receive(won.reply, hash, partial.fd.get(), partial.hasher, partial.have, options);
  }
  if (attempt.outcome == Outcome::Complete) return store_complete(partial.fd.get(), hash, partial.have);
  if (attempt.discard_partial) {
    partial.fd.reset();
    ::unlink(part.c_str());
  }
  // Content that does not check out may come from the kept prefix: the
  // winner is asked once more, from the start when need be.
  if (attempt.outcome == Outcome::Restart) return fetch_locked(*won.conn, hash, options);
  return common::Err(std::move(attempt.error));
}

common::Result<void, std::string> Store::store_complete(int fd, const Hash& hash, std::uint64_t size) {
  const fs::path part = partial_path(hash);
  if (::fdatasync(fd) != 0) return common::Err("writing " + part.string() + ": " + errno_text());
  std::error_code ec;
  fs::rename(part, data_path(hash), ec);
  if (ec) return common::Err("storing blob " + hash.to_hex() + ": " + ec.message());
  return record_complete(hash, size);
}

common::Result<void, std::string> Store::fetch_locked(transport::Connection& conn, const Hash& hash,
                                                      const DownloadOptions& options) {
  const fs::path part = partial_path(hash);
  // A resumed prefix may be what made the content wrong: then one fresh try.
  for (int round = 0;; ++round) {
    TRY_ASSIGN(Partial partial, open_partial(part));
    const std::uint64_t resumed_from = partial.have;
    Attempt attempt = fetch_into(conn, hash, partial.fd.get(), partial.hasher, partial.have, options);
    if (attempt.outcome == Outcome::Complete) return store_complete(partial.fd.get(), hash, partial.have);
    if (attempt.discard_partial || partial.have == 0) {
      partial.fd.reset();
      ::unlink(part.c_str());
    }
    if (attempt.outcome == Outcome::Restart && round == 0 && resumed_from > 0) continue;
    return common::Err(std::move(attempt.error));
  }
}

}  // namespace device_sync::blobs
