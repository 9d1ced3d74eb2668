// Lines written by one owned thread, so that the threads that log never
// wait for a disk, a pipe or a terminal, nor for each other while one of
// them does. A caller's `add` takes a short lock to append to a buffer and
// returns; the writer thread takes the whole buffer at once and hands it to
// the sink, so lines reach the sink whole and in the order they were added
// (per thread, and across threads in the order their adds took the lock).
//
// Nothing waits on the sink but the writer thread: when it falls behind by
// more than the byte bound (output nobody reads), further lines are dropped
// and counted, and the sink hears the count with the next lines it gets.
// `stop` hands over everything added before it and joins the thread; a sink
// that never comes back (a blocked write) is the sink's to bound.
//
// Programs turn background writing on once (write_lines_in_background);
// library code and tests run without it, writing each line on the caller's
// thread. In a child made by fork, whose copy of the writer has no thread,
// every line is written on the caller's thread too.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_threads.hpp"
#include "common/time_format.hpp"

namespace common {

struct QueuedLine {
  TimePoint at;     // when it was logged, for the sink's stamp
  int stream = 0;   // the sink's to interpret (the console: 1 out, 2 err)
  std::string text;  // without its newline
};

class LineWriter {
 public:
  // `dropped` is how many lines were dropped since the sink last ran.
  using Sink = std::function<void(std::vector<QueuedLine>& lines, std::size_t dropped)>;

  // With a `gather` time the writer, woken by a line, waits that long for
  // more before it hands them on together: for a log written to a file, a
  // line at a time costs a wake-up and a write each. A flush, a stop or
  // half the room taken ends the wait at once.
  explicit LineWriter(Sink sink, std::size_t max_waiting_bytes = std::size_t{4} << 20,
                      std::chrono::milliseconds gather = std::chrono::milliseconds(0));
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // False only when the writer has stopped: the caller writes the line
  // itself. A line the writer is too far behind for is counted as dropped
  // (true: the caller must not write it either, or it would wait).
  bool add(QueuedLine&& line);
  // Returns once every line added before the call has been through the
  // sink, or once the writer has stopped.
  void flush();
  // Hands over what waits, then ends and joins the writer thread. Later adds
  // return false. Idempotent.
  void stop();

  // For a process that is ending abnormally (a fatal signal, a terminate):
  // hands each line that waits to `write`, waiting for nothing. Safe in a
  // signal handler when `write` is: it only tries the writer's lock, a few
  // times for a moment; when another thread keeps it (or the caller itself
  // does), nothing is written and false is answered. The lock is then kept
  // for good, so no line is written twice and no more is taken: the process
  // is not expected to go on. The batch the writer thread holds is its own
  // and is not among these.
  using CrashWrite = void (*)(const QueuedLine& line);
  bool write_waiting_at_crash(CrashWrite write);

 private:
  void run();

  Sink sink_;
  const std::size_t max_waiting_bytes_;
  const std::chrono::milliseconds gather_;
  std::mutex mutex_;
  std::condition_variable wake_;     // lines came, or stopping
  std::condition_variable written_;  // the sink has taken a buffer
  std::vector<QueuedLine> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::size_t dropped_ = 0;
  std::uint64_t added_ = 0;    // lines taken or dropped so far
  std::uint64_t written_up_to_ = 0;  // of those, how many the sink has been through
  int flushing_ = 0;  // callers waiting in flush()
  bool stopping_ = false;
  bool stopped_ = false;
  OwnedThreads thread_;
};

// Whether this process writes its lines in the background: off until a
// program's entry point turns it on. Turning it off hands over what waits
// in every writer, joins their threads, and writes from then on on the
// callers' threads (for the end of the process: before an exit that skips
// destructors too).
void write_lines_in_background(bool on);
bool lines_in_background();

// Whether this process is a child made by fork from a process that had a
// background writer (which the child has not: its lines are its own to
// write, without any lock a thread of the parent may have held).
bool in_forked_child();

// Writes all of `data` to `fd`, a piece at a time, waiting at most `patience`
// for the descriptor to take more (a pipe nobody reads, a terminal on
// hold); false when it gave up or the write failed (a full disk): the rest
// is left out, so the writer never hangs on its output.
bool write_bounded(int fd, std::string_view data,
                   std::chrono::milliseconds patience = std::chrono::milliseconds(2000));
// The same, giving how many bytes of `data` went out (all of them, or those
// before it gave up; errno then says why).
std::size_t write_bounded_part(int fd, std::string_view data,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

// A writer of the process's own, created by `make` on first use while
// background writing is on, stopped when it is turned off (kept, stopped,
// for any thread still holding it). nullptr when background writing is off
// or this is a forked child. `slot` is the caller's one static slot.
LineWriter* background_writer(std::atomic<LineWriter*>& slot, LineWriter* (*make)());

}  // namespace common
