// Which pages the service's commits write while it indexes a folder from
// empty, and which table or index each belongs to: what the writer's page
// encryption at commit is spent on.
//   page_writes --folder DIR [--cores N] [--sample-ms MS] [--commits]
// DIR is a folder of notes (ingest_bench --make DIR writes its corpora).
// The real service runs with page_write_shim preloaded, which notes every
// frame written to the write-ahead log (its page number, whether it ends a
// commit) and every page a checkpoint writes to the database. Meanwhile
// this tool reads the database's page map (the dbstat table, compiled into
// this tool's own SQLCipher only) every MS milliseconds; each commit's pages
// are named by the first map read after it. Printed: per table or index,
// the frames written, the distinct pages they were, its pages at the end
// and frames per final page; the frames of a transaction written before its
// commit's own burst (the page cache spilled), pages written again over a
// frame of the same transaction, and the pages checkpoints copied. With
// --commits, one line per commit as well.
// Runs on the first N of the cores it may use; talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ingest_bench_child.hpp"
#include "sqlite3.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page_writes: %s\n", what.c_str());
  std::exit(1);
}

struct Record {
  std::int64_t ns;
  std::int32_t kind;
  std::int32_t pid;
  std::int64_t at;
  std::uint32_t page;
  std::uint32_t commit;
};
static_assert(sizeof(Record) == 32);

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("no free port");
  const std::uint16_t port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The owner of each page at one moment: an index into `names`, 0 for a
// page no table holds (free, or past the end).
struct PageMap {
  std::int64_t ns = 0;
  std::vector<std::uint16_t> owner;
};

class Mapper {
 public:
  Mapper(fs::path db, fs::path key_file) : db_(std::move(db)), key_file_(std::move(key_file)) { names_.push_back("(free)"); }
  ~Mapper() {
    if (conn_) sqlite3_close(conn_);
  }

  // A map of the database as last committed; false while it cannot be read yet.
  bool sample() {
    if (!conn_ && !open()) return false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_, "SELECT name, pageno FROM dbstat", -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_close(conn_);
      conn_ = nullptr;
      return false;
    }
    PageMap map;
    // The read begins at the first step: a map is of the database as it
    // was at this time or later.
    map.ns = now_ns();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const auto page = static_cast<std::size_t>(sqlite3_column_int64(stmt, 1));
      if (page >= map.owner.size()) map.owner.resize(page + 1, 0);
      map.owner[page] = id(name);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    maps_.push_back(std::move(map));
    return true;
  }

  // The first map read at or after `ns` (the last one when none was).
  const PageMap& after(std::int64_t ns) const {
    auto it = std::lower_bound(maps_.begin(), maps_.end(), ns, [](const PageMap& m, std::int64_t t) { return m.ns < t; });
    return it == maps_.end() ? maps_.back() : *it;
  }
  const PageMap& last() const { return maps_.back(); }
  std::size_t maps() const { return maps_.size(); }
  const std::string& name(std::uint16_t i) const { return names_[i]; }
  std::size_t name_count() const { return names_.size(); }

 private:
  bool open() {
    std::ifstream in(key_file_);
    std::string key;
    if (!(in >> key) || key.size() != 64 || !fs::exists(db_)) return false;
    if (sqlite3_open_v2(db_.c_str(), &conn_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(conn_);
      conn_ = nullptr;
      return false;
    }
    const std::string pragma = "PRAGMA key = \"x'" + key + "'\"";
    sqlite3_exec(conn_, pragma.c_str(), nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(conn_, 2000);
    return true;
  }
  std::uint16_t id(const std::string& name) {
    auto [it, added] = ids_.emplace(name, static_cast<std::uint16_t>(names_.size()));
    if (added) names_.push_back(name);
    return it->second;
  }

  fs::path db_, key_file_;
  sqlite3* conn_ = nullptr;
  std::mutex mutex_;
  std::vector<PageMap> maps_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint16_t> ids_;
};

std::vector<Record> read_records(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<Record> records;
  Record r{};
  while (in.read(reinterpret_cast<char*>(&r), sizeof r)) records.push_back(r);
  return records;
}

struct Owner {
  std::size_t frames = 0, distinct = 0, again = 0, final_pages = 0, spilled = 0, grew = 0;
};

struct Transaction {
  std::int64_t ns = 0;
  std::size_t frames = 0, spilled = 0;
  std::uint32_t db_pages = 0;
  std::map<std::uint16_t, std::size_t> by_owner;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  std::size_t cores = 7;
  int sample_ms = 250;
  bool per_commit = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--folder" && has_value) folder = argv[++i];
    else if (arg == "--cores" && has_value) cores = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (arg == "--sample-ms" && has_value) sample_ms = std::max(10, std::atoi(argv[++i]));
    else if (arg == "--commits") per_commit = true;
    else {
      std::fprintf(stderr, "usage: page_writes --folder DIR [--cores N] [--sample-ms MS] [--commits]\n");
      return 2;
    }
  }
  if (folder.empty() || !fs::is_directory(folder)) fail("--folder must name a folder of notes");
  folder = fs::canonical(folder);

  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path program = here.parent_path() / "rodazavur-adure";
  const fs::path shim = here / "libpage_write_shim.so";
  if (!fs::exists(program) || !fs::exists(shim)) fail("the program and the shim must be built beside this tool");

  char scratch_template[] = "/tmp/page_writes.XXXXXX";
  if (!mkdtemp(scratch_template)) fail("no scratch folder");
  const fs::path scratch = scratch_template;
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    write_file(scratch / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "not a model");
  const fs::path db = scratch / "service.db";
  const fs::path key_file = scratch / "db.key";
  const fs::path log = scratch / "pages.bin";

  std::set<fs::path> before;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) before.insert(entry.path());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("VELLUMARK_") && !entry.starts_with("LD_PRELOAD=")) env.push_back(entry);
  }
  const std::vector<std::pair<std::string, std::string>> set = {
      {"TMPDIR", scratch.string()},
      {"VELLUMARK_CONFIG_DIR", (scratch / "config").string()},
      {"VELLUMARK_PAIRING_CODE_FILE", (scratch / "pairing-code").string()},
      {"VELLUMARK_DB_KEY_FILE", key_file.string()},
      {"VELLUMARK_DB_PATH", db.string()},
      {"VELLUMARK_WATCH_PATH", folder.string()},
      {"VELLUMARK_MCP_PORT", std::to_string(free_port())},
      {"XDG_DATA_HOME", (scratch / "data").string()},
      {"LD_PRELOAD", shim.string()},
      {"PAGE_WRITES_DB", db.string()},
      {"PAGE_WRITES_LOG", log.string()}};
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);

  Mapper mapper(db, key_file);
  std::atomic<bool> running{true};
  const std::int64_t started_ns = now_ns();
  auto child = bench_child::Child::start({program.string(), "--service"}, env, bench_child::first_cpus(cores),
                                         {"Vault rescan completed"});
  if (!child) fail("the service did not start");
  std::thread sampler([&] {
    while (running) {
      (void)mapper.sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
    }
  });
  const auto done = child->wait_for_line("Vault rescan completed", std::chrono::seconds(1800));
  running = false;
  sampler.join();
  const auto usage = child->finish(true);
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!before.contains(entry.path())) fs::remove_all(entry.path());
  if (!done) fail("the service did not finish its rescan; its last lines:\n" + child->tail());
  if (!mapper.sample()) fail("the database's page map could not be read at the end");

  const std::vector<Record> records = read_records(log);
  std::vector<Owner> owners(mapper.name_count());
  std::vector<Transaction> transactions;
  std::unordered_map<std::uint32_t, std::size_t> writes_of_page;
  std::size_t frames = 0, header_rewrites = 0, rewritten_in_place = 0, checkpointed = 0, spilled = 0;
  // The frames of the open transaction, in the order written.
  std::vector<const Record*> open;
  std::int64_t last_frame = -1;
  std::uint32_t db_pages = 0;
  constexpr std::int64_t kBurstGapNs = 15'000'000;
  for (const Record& r : records) {
    if (r.kind == 3) {
      ++checkpointed;
      continue;
    }
    if (r.kind == 2) {
      ++rewritten_in_place;
      continue;
    }
    if (r.at <= last_frame && r.at > 0 && !open.empty()) {
      ++header_rewrites;  // checksums written again over frames of this transaction
      continue;
    }
    last_frame = r.at;
    open.push_back(&r);
    if (r.commit == 0) continue;
    // A commit: its frames since the previous one. Those written before a
    // gap in the burst that ends with the commit frame were spilled.
    Transaction t;
    t.ns = r.ns;
    t.frames = open.size();
    std::size_t burst = open.size() - 1;
    while (burst > 0 && open[burst]->ns - open[burst - 1]->ns < kBurstGapNs) --burst;
    t.spilled = burst;
    const PageMap& map = mapper.after(r.ns);
    std::set<std::uint32_t> in_transaction;
    for (std::size_t i = 0; i < open.size(); ++i) {
      const std::uint32_t page = open[i]->page;
      const std::uint16_t owner = page < map.owner.size() ? map.owner[page] : 0;
      Owner& o = owners[owner];
      ++o.frames;
      if (i < burst) ++o.spilled;
      if (page > db_pages) ++o.grew;
      if (!in_transaction.insert(page).second) ++o.again;
      ++t.by_owner[owner];
      ++writes_of_page[page];
    }
    frames += open.size();
    spilled += burst;
    db_pages = r.commit;
    t.db_pages = db_pages;
    transactions.push_back(std::move(t));
    open.clear();
  }
  const PageMap& final_map = mapper.last();
  for (std::size_t page = 1; page < final_map.owner.size(); ++page) ++owners[final_map.owner[page]].final_pages;
  std::vector<std::size_t> distinct_by_owner(owners.size(), 0);
  std::size_t written_again = 0;
  for (const auto& [page, count] : writes_of_page) {
    const std::uint16_t owner = page < final_map.owner.size() ? final_map.owner[page] : 0;
    ++distinct_by_owner[owner];
    written_again += count - 1;
  }

  std::vector<std::size_t> order(owners.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return owners[a].frames > owners[b].frames; });

  std::vector<std::size_t> sizes;
  for (const auto& t : transactions) sizes.push_back(t.frames);
  std::sort(sizes.begin(), sizes.end());
  const double run_s = done ? *done : 0;
  std::printf("page_writes: %s on %zu cores: rescan done in %.2f s, %.1f s of CPU; %zu page maps read\n",
              folder.c_str(), cores, run_s, usage.cpu_s, mapper.maps());
  std::printf("  %zu commits, %zu frames (%.0f per commit, median %zu, largest %zu), %zu distinct pages, %zu pages at the end\n",
              transactions.size(), frames, transactions.empty() ? 0.0 : static_cast<double>(frames) / transactions.size(),
              sizes.empty() ? 0 : sizes[sizes.size() / 2], sizes.empty() ? 0 : sizes.back(), writes_of_page.size(),
              final_map.owner.empty() ? 0 : final_map.owner.size() - 1);
  std::printf("  frames per page at the end %.2f; pages written again in a later commit %zu; spilled before the commit's burst %zu; "
              "written again over a frame of the same transaction %zu; checksum headers written again %zu; pages checkpointed %zu\n",
              final_map.owner.size() > 1 ? static_cast<double>(frames) / static_cast<double>(final_map.owner.size() - 1) : 0.0,
              written_again, spilled, rewritten_in_place, header_rewrites, checkpointed);
  std::printf("  %-40s %9s %6s %9s %9s %9s %9s %9s\n", "table or index (by the map after each commit)", "frames", "share",
              "per cmt", "new pgs", "distinct", "at end", "fr/page");
  for (std::size_t i : order) {
    const Owner& o = owners[i];
    if (o.frames == 0 && o.final_pages == 0) continue;
    std::printf("  %-40s %9zu %5.1f%% %9.1f %9zu %9zu %9zu %9.2f\n", mapper.name(static_cast<std::uint16_t>(i)).c_str(),
                o.frames, frames ? 100.0 * static_cast<double>(o.frames) / static_cast<double>(frames) : 0.0,
                transactions.empty() ? 0.0 : static_cast<double>(o.frames) / static_cast<double>(transactions.size()),
                o.grew, distinct_by_owner[i], o.final_pages,
                o.final_pages ? static_cast<double>(o.frames) / static_cast<double>(o.final_pages) : 0.0);
  }
  if (per_commit)
    for (const auto& t : transactions) {
      std::printf("  commit at %.3f s: %zu frames (%zu spilled), %u pages:", static_cast<double>(t.ns - started_ns) / 1e9,
                  t.frames, t.spilled, t.db_pages);
      std::vector<std::pair<std::size_t, std::uint16_t>> parts;
      for (const auto& [owner, count] : t.by_owner) parts.emplace_back(count, owner);
      std::sort(parts.rbegin(), parts.rend());
      for (const auto& [count, owner] : parts) std::printf(" %s %zu", mapper.name(owner).c_str(), count);
      std::printf("\n");
    }
  fs::remove_all(scratch);
  return 0;
}
