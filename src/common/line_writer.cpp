#include "common/line_writer.hpp"

#include <poll.h>
#include <time.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <system_error>
#include <utility>

namespace common {

LineWriter::LineWriter(Sink sink, std::size_t max_waiting_bytes, std::chrono::milliseconds gather)
    : sink_(std::move(sink)), max_waiting_bytes_(max_waiting_bytes), gather_(gather) {
  try {
    thread_.start([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: every line is written by its caller.
    stopping_ = true;
    stopped_ = true;
  }
}

LineWriter::~LineWriter() { stop(); }

bool LineWriter::add(QueuedLine&& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  ++added_;
  const std::size_t bytes = line.text.size() + sizeof(QueuedLine);
  if (waiting_bytes_ + bytes > max_waiting_bytes_ && !waiting_.empty()) {
    ++dropped_;
    return true;
  }
  const bool was_idle = waiting_.empty() && dropped_ == 0;
  waiting_bytes_ += bytes;
  waiting_.push_back(std::move(line));
  // The writer sleeps only with nothing waiting, so only the first line
  // after that needs to wake it; or, while it gathers, the line that fills
  // half the room.
  const bool half_full = waiting_bytes_ >= max_waiting_bytes_ / 2 && waiting_bytes_ - bytes < max_waiting_bytes_ / 2;
  if (was_idle || (half_full && gather_.count() > 0)) wake_.notify_one();
  return true;
}

void LineWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = added_;
  ++flushing_;
  wake_.notify_one();  // a writer gathering lines writes them now
  written_.wait(lock, [&] { return written_up_to_ >= target || stopped_; });
  --flushing_;
}

void LineWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  written_.notify_all();
}

bool LineWriter::write_waiting_at_crash(CrashWrite write) {
  // An add holds the lock for a moment only; a thread stopped inside one
  // for good (the one that crashed, say) is not waited for.
  constexpr int kTries = 20;
  const timespec pause{0, 1'000'000};
  bool held = mutex_.try_lock();
  for (int tries = 1; !held && tries < kTries; ++tries) {
    ::nanosleep(&pause, nullptr);
    held = mutex_.try_lock();
  }
  if (!held) return false;
  for (const QueuedLine& line : waiting_) write(line);
  return true;  // the lock stays held: see the header
}

void LineWriter::run() {
  std::vector<QueuedLine> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty() || dropped_ > 0; });
    if (waiting_.empty() && dropped_ == 0) break;  // stopping, and all handed over
    if (gather_.count() > 0)
      wake_.wait_for(lock, gather_,
                     [&] { return stopping_ || flushing_ > 0 || waiting_bytes_ >= max_waiting_bytes_ / 2; });
    batch.swap(waiting_);
    const std::size_t dropped = std::exchange(dropped_, 0);
    waiting_bytes_ = 0;
    const std::uint64_t upto = added_;
    lock.unlock();
    try {
      sink_(batch, dropped);
    } catch (...) {
      // A sink that throws loses its batch, not the writer.
    }
    batch.clear();
    lock.lock();
    written_up_to_ = upto;
    written_.notify_all();
  }
}

namespace {

std::atomic<bool> g_background{false};
std::atomic<bool> g_forked_child{false};

struct Writers {
  std::mutex mutex;
  std::vector<std::atomic<LineWriter*>*> slots;
  // Stopped writers are kept: a thread may still hold one, and its add
  // then tells that thread to write the line itself.
  std::vector<std::unique_ptr<LineWriter>> all;
};

Writers& writers() {
  static auto* w = new Writers();  // lines may be written while statics are destroyed
  return *w;
}

void note_fork_child() { g_forked_child.store(true, std::memory_order_relaxed); }

}  // namespace

bool in_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

bool lines_in_background() { return g_background.load(std::memory_order_acquire) && !in_forked_child(); }

void write_lines_in_background(bool on) {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, note_fork_child); });
  Writers& w = writers();
  std::vector<LineWriter*> stopping;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    g_background.store(on, std::memory_order_release);
    if (on) return;
    for (auto* slot : w.slots)
      if (LineWriter* writer = slot->exchange(nullptr)) stopping.push_back(writer);
  }
  for (LineWriter* writer : stopping) writer->stop();
}

LineWriter* background_writer(std::atomic<LineWriter*>& slot, LineWriter* (*make)()) {
  // A child's copy of a writer has no thread, and its lock may have been
  // held by a thread of the parent when it forked.
  if (in_forked_child()) return nullptr;
  if (LineWriter* writer = slot.load(std::memory_order_acquire)) return writer;
  if (!lines_in_background()) return nullptr;
  Writers& w = writers();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!g_background.load(std::memory_order_relaxed)) return nullptr;
  if (LineWriter* writer = slot.load(std::memory_order_acquire)) return writer;
  std::unique_ptr<LineWriter> made(make());
  LineWriter* writer = made.get();
  w.all.push_back(std::move(made));
  bool known = false;
  for (auto* each : w.slots) known = known || each == &slot;
  if (!known) w.slots.push_back(&slot);
  slot.store(writer, std::memory_order_release);
  return writer;
}

std::size_t write_bounded_part(int fd, std::string_view data, std::chrono::milliseconds patience) {
  // A pipe that polls writable takes a page without blocking.
  constexpr std::size_t kPiece = 4096;
  const std::size_t size = data.size();
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!data.empty()) {
    pollfd wanted{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      break;
    }
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (wanted.revents & (POLLERR | POLLNVAL)) != 0) {
      if (ready == 0) errno = ETIMEDOUT;
      break;
    }
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), kPiece));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
    deadline = std::chrono::steady_clock::now() + patience;  // it moves: patience again
  }
  return size - data.size();
}

bool write_bounded(int fd, std::string_view data, std::chrono::milliseconds patience) {
  return write_bounded_part(fd, data, patience) == data.size();
}

}  // namespace common
