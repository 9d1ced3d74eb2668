// Preloaded into the service by page_writes (LD_PRELOAD): every write to a
// write-ahead log and to the database it belongs to is noted in a binary
// file, so that the pages each commit writes can be counted afterwards.
// Only the frames' plain headers are read (the pages are encrypted); a
// frame's header names its page and, on a commit's last frame, the size of
// the database after it.
//
// Each record: { monotonic ns, kind, pid, frame or page, page number, commit size }.
// Kinds: 1 a frame appended or rewritten with its header, 2 a page written
// again over a frame of the same transaction (no header: the log's spill
// path), 3 a page of the database file written (a checkpoint).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Record {
  std::int64_t ns;
  std::int32_t kind;
  std::int32_t pid;
  std::int64_t at;        // the frame's index in the log, or the page's in the database
  std::uint32_t page;     // the page number
  std::uint32_t commit;   // the database's size in pages on a commit frame, else 0
};

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int out_fd = -2;
std::uint32_t page_size = 0;
constexpr int kFdSlots = 4096;
// 0 not known, 1 other, 2 a log, 3 a database; cleared when the fd closes.
unsigned char fd_kind[kFdSlots];

PwriteFn real_pwrite64() {
  static PwriteFn fn = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite64"));
  return fn;
}

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool ends_with(const char* s, ssize_t n, const char* tail) {
  const auto t = static_cast<ssize_t>(std::strlen(tail));
  return n >= t && std::memcmp(s + n - t, tail, static_cast<std::size_t>(t)) == 0;
}

int kind_of(int fd) {
  if (fd < 0 || fd >= kFdSlots) return 1;
  if (fd_kind[fd]) return fd_kind[fd];
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path);
  const char* db = std::getenv("PAGE_WRITES_DB");
  int kind = 1;
  if (n > 0 && db) {
    const auto dn = static_cast<ssize_t>(std::strlen(db));
    if (n == dn + 4 && std::memcmp(path, db, static_cast<std::size_t>(dn)) == 0 && ends_with(path, n, "-wal"))
      kind = 2;
    else if (n == dn && std::memcmp(path, db, static_cast<std::size_t>(dn)) == 0)
      kind = 3;
  }
  fd_kind[fd] = static_cast<unsigned char>(kind);
  return kind;
}

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put(const Record& r) {
  if (out_fd == -2) {
    const char* file = std::getenv("PAGE_WRITES_LOG");
    out_fd = file ? open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  if (out_fd >= 0) (void)!write(out_fd, &r, sizeof r);
}

void note(int fd, const void* buf, size_t count, off_t offset) {
  const int kind = kind_of(fd);
  if (kind < 2) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  pthread_mutex_lock(&mutex);
  const std::int64_t ns = now_ns();
  const auto pid = static_cast<std::int32_t>(getpid());
  if (kind == 2) {
    if (offset == 0 && count >= 32) page_size = big_endian(bytes + 8);
    if (page_size != 0 && offset >= 32) {
      const std::int64_t frame = page_size + 24;
      const std::int64_t rel = offset - 32;
      if (rel % frame == 0) {
        for (std::int64_t at = 0; at + 24 <= static_cast<std::int64_t>(count); at += frame)
          put(Record{ns, 1, pid, (rel + at) / frame, big_endian(bytes + at), big_endian(bytes + at + 4)});
      } else if (rel % frame == 24 && count == page_size) {
        put(Record{ns, 2, pid, rel / frame, 0, 0});
      }
    }
  } else if (page_size != 0) {
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(count); at += page_size)
      put(Record{ns, 3, pid, (offset + at) / page_size, static_cast<std::uint32_t>((offset + at) / page_size + 1), 0});
  }
  pthread_mutex_unlock(&mutex);
}

}  // namespace

extern "C" {

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  const ssize_t n = real_pwrite64()(fd, buf, count, offset);
  if (n > 0) note(fd, buf, static_cast<size_t>(n), offset);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return pwrite64(fd, buf, count, offset); }

int close(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  if (fd >= 0 && fd < kFdSlots) fd_kind[fd] = 0;
  return real(fd);
}

}  // extern "C"
