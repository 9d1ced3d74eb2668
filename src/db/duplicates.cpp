/* The report in steps:
 *  1 size groups: present files of each non-zero size, ascending size
 *  2 hashing: groups of two or more, members in list order; a cache row
 *    (path, modified, size) gives the hash for free; else, within budget,
 *    SHA-256 of the whole file (a read error counts `unreadable`), charged
 *    by file size and cached (rows written in short batches); over budget
 *    counts `not_verified_over_budget`
 *  3 identical groups: (size, hash) buckets of two or more; members by path,
 *    groups by redundant bytes descending, then first path
 *  4 totals over all identical groups, and the count per roots label
 *  5 diverged groups: name keys lower(parent)/lower(name) in key order; a
 *    group with an undetermined member is not verified; two or more content
 *    keys make it diverged
 *  6 the report object, at most 50 groups of each kind
 */
#include "db/duplicates.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "db/chunk_store.hpp"
#include "db/crypto.hpp"
#include "db/vault_files.hpp"
#include "db/watch_roots.hpp"

namespace db::duplicates {
namespace {

// Limits just the listed groups. The summary counts and totals are taken over all groups, and the
// truncated flags tell when a list was cut.
constexpr std::size_t kMaxGroups = 50;
constexpr std::size_t kMissingSample = 25;
// Files are read through one buffer of this size, so memory use does not grow with the size of the
// file.
constexpr std::size_t kBlockSize = 65536;
// Stands in for a root in the label counts. A member's own "root" field is null in that case
// instead.
constexpr const char* kOutsideAnyRoot = "(outside any root)";

// SHA-256 of the whole file, read in blocks; no value when it cannot be
// opened or read.
std::optional<std::string> hash_file(const std::string& path) {
  // The close-on-exec flag keeps a child process started meanwhile from inheriting the descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The smart pointer frees the digest context on every return path. When the context cannot be
  // made, `ok` starts false, the loop is skipped and the descriptor is still closed below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> block(kBlockSize);
  while (ok) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal may interrupt the read before any data arrives; that is no read error, so the read
    // is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Ends the loop both at end of file, where `ok` stays true, and after an error. A short read
    // is no end: its n bytes are hashed and reading goes on.
    if (n <= 0) break;
    ok = EVP_DigestUpdate(md.get(), block.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising also sets `length`: 32 bytes for SHA-256, which become 64 hex characters.
  if (!ok || EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return std::nullopt;
  return common::hex_encode(digest, length);
}

// The cached hash of (path, modified, size); any failure is a miss. The
// statement is reset before returning, so no read lock outlives the lookup.
std::optional<std::string> cached_hash(Statement* lookup, const FileEntry& file) {
  // Without a prepared statement each lookup is a miss, so the report still works but has to hash
  // the files again.
  if (!lookup) return std::nullopt;
  std::optional<std::string> found;
  if (lookup->bind_all(file.path, file.modified, file.size)) {
    auto row = lookup->step();
    if (row && *row) {
      if (auto hash = lookup->text(0)) found = std::move(*hash);
    }
  }
  (void)lookup->reset();
  return found;
}

// Fresh hashes are written in short batches: one commit per hash costs a
// disk sync each and made a first run over thousands of files crawl, while a
// single transaction over the whole pass would hold the write lock while
// files are read. A batch holds the lock only while its rows are written.
class CacheWriter {
 public:
  // The connection is borrowed and must outlive the writer, whose destructor may still use it.
  // With a null one, add and flush do nothing.
  explicit CacheWriter(Connection* conn) : conn_(conn) {}
  // Writes what is still pending when the scope is left early, for example by an exception.
  ~CacheWriter() { flush(); }
  // A copy would hold the same pending rows and write them a second time.
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  void add(const FileEntry& file, const std::string& hash) {
    if (!conn_) return;
    // The age of a batch counts from its first row, so the clock is set only when the batch is
    // empty.
    if (pending_.empty()) first_pending_ = std::chrono::steady_clock::now();
    pending_.push_back({file.path, hash, file.modified, file.size});
    // Age is checked only as a row is added; there is no timer. While a long file is being hashed,
    // pending rows may wait beyond kMaxDelay, but no lock is held then, because the transaction
    // begins inside flush.
    if (pending_.size() >= kMaxRows || std::chrono::steady_clock::now() - first_pending_ > kMaxDelay) flush();
  }

  // Errors are ignored: a row that is not written is hashed again next time.
  void flush() {
    if (!conn_ || pending_.empty()) return;
    // IMMEDIATE takes the write lock at the start rather than at the first insert. If the
    // transaction cannot be started, the rows are still tried, each as a statement of its own.
    const bool in_transaction = conn_->execute("BEGIN IMMEDIATE").ok();
    for (const auto& row : pending_)
      (void)conn_->execute(
          "INSERT OR REPLACE INTO file_content_hashes (file_path, content_hash, last_modified, file_size) "
          "VALUES (?, ?, ?, ?)",
          row.path, row.hash, row.modified, row.size);
    // A failed commit can leave the transaction open, so it is rolled back; otherwise the
    // connection would keep its lock and the next BEGIN would fail.
    if (in_transaction && !conn_->execute("COMMIT")) (void)conn_->execute("ROLLBACK");
    // Cleared whether or not the rows were written, so a failing database cannot make the list
    // grow without end.
    pending_.clear();
  }

 private:
  struct Row {
    std::string path, hash, modified;
    std::uint64_t size;
  };
  static constexpr std::size_t kMaxRows = 500;
  static constexpr std::chrono::milliseconds kMaxDelay{500};
  Connection* conn_;
  std::vector<Row> pending_;
  std::chrono::steady_clock::time_point first_pending_;
};

// Gives the form used to compare paths with roots, not one to show: "C:\Docs\A" becomes
// "c:/docs/a".
std::string normalise(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return common::to_lower(out);
}

// (size, text) of a file's content for the diverged groups; no value when
// undetermined.
using ContentKey = std::pair<std::uint64_t, std::string>;

// Joins the last folder and the file name, so copies in different trees meet under one key:
// "/x/Notes/Plan.md" and "/y/notes/plan.md" both give "notes/plan.md". A path without a slash has
// no key and takes no part in the diverged groups.
std::optional<std::string> name_key(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(last + 1);
  const std::string_view before = path.substr(0, last);
  const std::size_t prev = before.rfind('/');
  const std::string_view parent = prev == std::string_view::npos ? before : before.substr(prev + 1);
  return common::to_lower(parent) + "/" + common::to_lower(name);
}

common::Json root_json(const std::vector<std::string>& roots, std::string_view path) {
  auto root = root_of(roots, path);
  return root ? common::Json(*root) : common::Json(nullptr);
}

}  // namespace

// The cap is applied before multiplying, so a huge request cannot overflow. No value means 1024
// MiB, or 1 GiB; 20000 is cut to 16384 MiB, or 16 GiB.
std::uint64_t hash_budget_bytes(std::optional<std::uint64_t> mebibytes) {
  return std::min<std::uint64_t>(mebibytes.value_or(1024), 16384) * 1048576;
}

// Compares normalised forms but returns the root as it is spelled in the list, so labels match the
// "watch_roots" of the report.
std::optional<std::string> root_of(const std::vector<std::string>& roots, std::string_view path) {
  const std::string wanted = normalise(path);
  const std::string* best = nullptr;
  for (const auto& root : roots) {
    std::string normal = normalise(root);
    while (!normal.empty() && normal.back() == '/') normal.pop_back();
    // The character after the prefix must be a slash, so "/docs" holds "/docs/a.md" but not
    // "/docs2/a.md". The size test comes first and keeps that index within the text.
    const bool holds = wanted == normal || (wanted.size() > normal.size() && wanted.starts_with(normal) &&
                                            wanted[normal.size()] == '/');
    // With nested roots the longest wins: "/docs/work/a.md" belongs to "/docs/work" rather than
    // "/docs". Between roots of equal length the later one is taken.
    if (holds && (!best || root.size() >= best->size())) best = &root;
  }
  if (!best) return std::nullopt;
  return *best;
}

// The steps refer to files by their index in `files`, so that list must not change during the
// call. A null ctx.conn turns the cache off. ctx.bytes_hashed is raised in place, so bytes already
// counted there use up part of the budget.
common::Json build_report(const std::vector<FileEntry>& files, const std::vector<std::string>& missing,
                          const std::vector<std::string>& roots, ReportContext& ctx) {
  // 1. Size groups.
  std::map<std::uint64_t, std::vector<std::size_t>> size_groups;
  for (std::size_t idx = 0; idx < files.size(); ++idx)
    if (files[idx].size != 0) size_groups[files[idx].size].push_back(idx);

  // 2. Hashing pass.
  std::map<std::size_t, std::string> hashes;
  std::uint64_t over_budget = 0, unreadable = 0;
  CacheWriter cache(ctx.conn);
  std::optional<Statement> lookup;
  if (ctx.conn) {
    if (auto stmt = ctx.conn->prepare("SELECT content_hash FROM file_content_hashes WHERE file_path = ? AND "
                                      "last_modified = ? AND file_size = ?"))
      lookup = std::move(*stmt);
  }
  for (const auto& [size, members] : size_groups) {
    // A file whose size no other file shares cannot have an identical copy, so it is not read at
    // all.
    if (members.size() < 2) continue;
    for (std::size_t idx : members) {
      const FileEntry& file = files[idx];
      if (auto hit = cached_hash(lookup ? &*lookup : nullptr, file)) {
        hashes[idx] = std::move(*hit);
        continue;
      }
      // The first test keeps the subtraction from wrapping below zero. With a budget of 100 and 70
      // used, a file of 40 is passed over since 40 > 30, but the loop goes on and a later one of
      // 20 still fits.
      if (ctx.bytes_hashed > ctx.budget_bytes || file.size > ctx.budget_bytes - ctx.bytes_hashed) {
        ++over_budget;
        continue;
      }
      auto hash = hash_file(file.path);
      // An unreadable file leaves the budget as it was and gets no cache row, so the next run
      // tries it again.
      if (!hash) {
        ++unreadable;
        continue;
      }
      ctx.bytes_hashed += file.size;
      cache.add(file, *hash);
      hashes[idx] = std::move(*hash);
    }
  }
  // Writes the last partial batch now instead of when the writer is destroyed, after the whole
  // report has been built.
  cache.flush();

  // 3. Identical groups.
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>> buckets;
  for (const auto& [idx, hash] : hashes) buckets[{files[idx].size, hash}].push_back(idx);
  struct Group {
    std::uint64_t size;
    std::vector<std::size_t> members;
    // One copy counts as the original: three files of 10 bytes give 20. Groups are made with at
    // least two members, so the subtraction cannot wrap.
    std::uint64_t redundant() const { return (members.size() - 1) * size; }
  };
  std::vector<Group> identical;
  for (auto& [key, members] : buckets) {
    if (members.size() < 2) continue;
    // Sorting by path also makes the first member the group's smallest path, which the group order
    // below uses to break ties.
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].path < files[b].path; });
    identical.push_back({key.first, members});
  }
  if (identical.size() >= 2)
    std::stable_sort(identical.begin(), identical.end(), [&](const Group& a, const Group& b) {
      if (a.redundant() != b.redundant()) return a.redundant() > b.redundant();
      return files[a.members.front()].path < files[b.members.front()].path;
    });

  // 4. Totals and roots labels over every identical group.
  std::uint64_t redundant_copies = 0, redundant_bytes = 0;
  std::int64_t redundant_chunks = 0;
  std::map<std::string, std::uint64_t> by_roots;
  for (const auto& group : identical) {
    redundant_copies += group.members.size() - 1;
    redundant_bytes += group.redundant();
    // Starting from the lowest value lets the first member set the maximum, whatever its count.
    std::int64_t sum = 0, largest = std::numeric_limits<std::int64_t>::min();
    // A set keeps each root once and in sorted order, so groups spread over the same roots share
    // one label, such as "/a + /b", whatever the order of their members.
    std::set<std::string> labels;
    for (std::size_t idx : group.members) {
      sum += files[idx].chunks;
      largest = std::max(largest, files[idx].chunks);
      labels.insert(root_of(roots, files[idx].path).value_or(kOutsideAnyRoot));
    }
    // The copy with the most chunks counts as the one to keep: counts of 4, 7 and 7 add 18 - 7 =
    // 11.
    redundant_chunks += sum - largest;
    std::string label;
    for (const auto& text : labels) label += (label.empty() ? "" : " + ") + text;
    ++by_roots[label];
  }

  // 5. Diverged groups.
  auto content_key = [&](std::size_t idx) -> std::optional<ContentKey> {
    const FileEntry& file = files[idx];
    // All empty files get the same key, so they count as equal content although step 1 left them
    // out of hashing.
    if (file.size == 0) return ContentKey{0, "empty"};
    if (auto it = hashes.find(idx); it != hashes.end()) return ContentKey{file.size, it->second};
    // A size held by one file already proves its content differs from the others, so the path
    // serves as a key without reading it. The lookup adds no entry, since each non-zero size was
    // entered in step 1.
    if (size_groups[file.size].size() < 2) return ContentKey{file.size, "unique:" + file.path};
    // The file shares its size but has no hash: it was over budget or could not be read.
    return std::nullopt;
  };
  std::map<std::string, std::vector<std::size_t>> name_groups;
  for (std::size_t idx = 0; idx < files.size(); ++idx)
    if (auto key = name_key(files[idx].path)) name_groups[*key].push_back(idx);
  struct Diverged {
    std::string name;
    std::vector<std::size_t> members;
    std::vector<std::size_t> variants;
  };
  std::vector<Diverged> diverged;
  std::uint64_t diverged_not_verified = 0;
  for (const auto& [name, members] : name_groups) {
    if (members.size() < 2) continue;
    std::vector<ContentKey> keys;
    bool determined = true;
    for (std::size_t idx : members) {
      auto key = content_key(idx);
      // One undetermined member drops the whole group, even when the other members already differ,
      // because its variant number could not be given.
      if (!key) {
        determined = false;
        break;
      }
      keys.push_back(std::move(*key));
    }
    if (!determined) {
      ++diverged_not_verified;
      continue;
    }
    std::vector<ContentKey> seen;
    std::vector<std::size_t> variants;
    for (const auto& key : keys) {
      // Variants are numbered from 1 in order of first appearance: contents A, B, A give 1, 2, 1.
      auto it = std::find(seen.begin(), seen.end(), key);
      if (it == seen.end()) {
        seen.push_back(key);
        variants.push_back(seen.size());
      } else {
        variants.push_back(static_cast<std::size_t>(it - seen.begin()) + 1);
      }
    }
    if (seen.size() >= 2) diverged.push_back({name, members, std::move(variants)});
  }

  // 6. The report object.
  common::Json summary = common::Json::object();
  summary["indexed_files"] = files.size() + missing.size();
  summary["present_on_disk"] = files.size();
  summary["missing_on_disk"] = missing.size();
  summary["identical_groups"] = identical.size();
  summary["redundant_copies"] = redundant_copies;
  summary["redundant_bytes"] = redundant_bytes;
  summary["chunks_in_redundant_copies"] = redundant_chunks;
  common::Json by_roots_json = common::Json::object();
  for (const auto& [label, n] : by_roots) by_roots_json[label] = n;
  summary["identical_groups_by_roots"] = std::move(by_roots_json);
  summary["diverged_groups"] = diverged.size();
  summary["not_verified_over_budget"] = over_budget;
  summary["unreadable"] = unreadable;
  summary["diverged_groups_not_verified"] = diverged_not_verified;
  // The unverified diverged groups need no test here: an undetermined member has already been
  // counted in one of these two numbers.
  summary["complete"] = over_budget == 0 && unreadable == 0;

  common::Json identical_json = common::Json::array();
  for (std::size_t g = 0; g < identical.size() && g < kMaxGroups; ++g) {
    const Group& group = identical[g];
    common::Json members = common::Json::array();
    for (std::size_t idx : group.members) {
      common::Json member = common::Json::object();
      member["path"] = files[idx].path;
      member["chunks"] = files[idx].chunks;
      member["root"] = root_json(roots, files[idx].path);
      members.push_back(std::move(member));
    }
    common::Json obj = common::Json::object();
    obj["size_bytes"] = group.size;
    obj["copies"] = group.members.size();
    obj["redundant_bytes"] = group.redundant();
    obj["files"] = std::move(members);
    identical_json.push_back(std::move(obj));
  }
  common::Json diverged_json = common::Json::array();
  for (std::size_t g = 0; g < diverged.size() && g < kMaxGroups; ++g) {
    const Diverged& group = diverged[g];
    common::Json members = common::Json::array();
    for (std::size_t m = 0; m < group.members.size(); ++m) {
      const FileEntry& file = files[group.members[m]];
      common::Json member = common::Json::object();
      member["path"] = file.path;
      member["variant"] = group.variants[m];
      member["size_bytes"] = file.size;
      member["chunks"] = file.chunks;
      member["modified"] = file.modified;
      member["root"] = root_json(roots, file.path);
      members.push_back(std::move(member));
    }
    common::Json obj = common::Json::object();
    obj["name"] = group.name;
    obj["files"] = std::move(members);
    diverged_json.push_back(std::move(obj));
  }
  common::Json missing_sample = common::Json::array();
  // This list has no truncated flag; the full number is "missing_on_disk" in the summary.
  for (std::size_t idx = 0; idx < missing.size() && idx < kMissingSample; ++idx) missing_sample.push_back(missing[idx]);

  common::Json report = common::Json::object();
  report["summary"] = std::move(summary);
  report["identical_groups"] = std::move(identical_json);
  report["identical_groups_truncated"] = identical.size() > kMaxGroups;
  report["diverged_groups"] = std::move(diverged_json);
  report["diverged_groups_truncated"] = diverged.size() > kMaxGroups;
  report["missing_on_disk_sample"] = std::move(missing_sample);
  report["watch_roots"] = roots;
  report["notes"] = common::Json::array(
      {"Read-only: nothing was indexed, changed, moved or deleted.",
       "Only files sharing a size with another file are read. Cloud-backed folders (Ridid, OneDrive "
       "files-on-demand) may download those files to hash them.",
       "If complete is false, run again: hashes are cached, so it continues where it stopped."});
  return report;
}

// Lists the indexed files and watch roots, checks each file on disk, and only then takes the
// connection for the hash cache, so that one is not held during the disk checks.
DbResult<common::Json> duplicate_report(const std::string& db_path, std::uint64_t budget_bytes) {
  TRY_ASSIGN(auto listed, list_ingested_files(db_path));
  TRY_ASSIGN(auto root_rows, list_watch_roots(db_path));
  std::vector<std::string> roots;
  for (const auto& row : root_rows) {
    if (!row["root_id"].is_string()) continue;
    std::string root = row["root_id"].get<std::string>();
    for (char& c : root)
      if (c == '\\') c = '/';
    roots.push_back(std::move(root));
  }

  std::vector<FileEntry> files;
  std::vector<std::string> missing;
  for (const auto& item : listed) {
    const auto path_it = item.find("path");
    if (path_it == item.end() || !path_it->is_string()) continue;
    std::string path = path_it->get<std::string>();
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as present. A path that now
    // names a folder counts as missing, as does one that cannot be examined.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      missing.push_back(std::move(path));
      continue;
    }
    auto [modified, size] = file_mtime_and_size(path);
    std::int64_t chunks = 0;
    if (auto it = item.find("chunks_count"); it != item.end()) {
      // The unsigned case is tested first so that a value too large for the signed type becomes 0
      // instead of turning negative. A missing or non-integer count also stays 0.
      if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        chunks = n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? static_cast<std::int64_t>(n)
                     : 0;
      } else if (it->is_number_integer()) {
        chunks = it->get<std::int64_t>();
      }
    }
    files.push_back({std::move(path), std::move(modified), chunks, size});
  }

  TRY_ASSIGN(Connection conn, connect(db_path));
  // The path is the primary key, so INSERT OR REPLACE keeps one row per file: a changed file
  // misses on time or size, is hashed again and replaces its old row.
  if (auto r = conn.execute(
          "CREATE TABLE IF NOT EXISTS file_content_hashes (file_path TEXT PRIMARY KEY, content_hash TEXT NOT NULL, "
          "last_modified TEXT NOT NULL, file_size INTEGER NOT NULL, hashed_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
      !r)
    return common::Err(query_error(r.error()));
  // The count of hashed bytes starts at 0, so each report has the full budget. Files hashed by
  // earlier runs come from the cache at no charge, which lets repeated runs get further.
  ReportContext ctx{&conn, 0, budget_bytes};
  return build_report(files, missing, roots, ctx);
}

}  // namespace db::duplicates
