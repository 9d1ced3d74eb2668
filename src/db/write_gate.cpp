/* The gate's invariants:
 *   - at most one thread owns a gate; `holds` counts its handles that hold
 *     the turn plus its WriteGateTurn objects, and the gate is free again
 *     only when that count is back to 0;
 *   - a waiter is in exactly one of the two queues (its lane) until it is
 *     granted or gives up; the gate is handed over directly: the leaving
 *     owner makes the chosen waiter the owner and wakes that waiter alone,
 *     so no newcomer can slip in between and a release wakes one thread,
 *     not every waiter;
 *   - a waiter waits at most kWriteGateLongestWait; then it leaves its
 *     queue and its statement fails, with the holder named;
 *   - the foreground queue goes first, except that after kForegroundStreak
 *     foreground grants in a row while a background writer waited, the
 *     background one goes;
 *   - a handle holds the turn from just before its first write until
 *     write_gate_check sees it without a write transaction; the registry
 *     maps every gated handle to its state, and the per-thread copy of the
 *     last lookup is trusted only while the registry's generation is
 *     unchanged (a handle closed and another opened at the same address).
 */
#include "db/write_gate.hpp"

#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/time_format.hpp"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

// How many foreground turns may pass a waiting background writer in a row:
// enough for the calls of a few agents at once, few enough that a busy
// agent cannot hold the indexing back.
constexpr std::size_t kForegroundStreak = 8;

thread_local int foreground_depth = 0;

std::chrono::microseconds micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

// Who asks for the turn, told to a writer that waits too long for it. Made
// by the asking thread (its id and name read once per thread), copied into
// the gate when granted: no allocation on the way of every write.
struct Asker {
  pid_t tid = 0;
  char name[16] = {};
  char what[160] = {};
};

const Asker& this_thread_asker() {
  thread_local const Asker asker = [] {
    Asker a;
    a.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (::prctl(PR_GET_NAME, a.name, 0, 0, 0) != 0) a.name[0] = '\0';
    a.name[sizeof a.name - 1] = '\0';
    return a;
  }();
  return asker;
}

Asker asker_for(const char* what) {
  Asker a = this_thread_asker();
  const std::size_t n = what ? std::min(std::strlen(what), sizeof a.what - 1) : 0;
  if (n > 0) std::memcpy(a.what, what, n);
  a.what[n] = '\0';
  // A statement's text on one line.
  for (char& c : a.what)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return a;
}

}  // namespace

class WriteGate {
 public:
  enum class Entry { Taken, NotFree, Overdue };

  // NotFree: with `may_wait` false, the turn was not free at once. Overdue:
  // the wait passed kWriteGateLongestWait; `refusal` says who held it.
  Entry enter(bool may_wait, const Asker& asker, std::string* refusal) {
    const std::thread::id me = std::this_thread::get_id();
    const bool foreground = foreground_depth > 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (holds_ > 0 && owner_ == me) {
      ++holds_;
      return Entry::Taken;
    }
    if (holds_ == 0 && foreground_.empty() && background_.empty()) {
      take(me, asker);
      return Entry::Taken;
    }
    if (!may_wait) return Entry::NotFree;
    Waiter waiter;
    waiter.id = me;
    waiter.asker = &asker;
    std::deque<Waiter*>& lane = foreground ? foreground_ : background_;
    lane.push_back(&waiter);
    note_foreground_waiting();
    const auto asked = Clock::now();
    if (!waiter.cv.wait_for(lock, kWriteGateLongestWait, [&] { return waiter.granted; })) {
      lane.erase(std::find(lane.begin(), lane.end(), &waiter));
      note_foreground_waiting();
      const std::string holder = describe_holder();
      lock.unlock();
      std::string text = fmt::format("{}: this write ({}) waited {} ms for its turn, {}", kDatabaseLockedText,
                                     describe(asker), micros(Clock::now() - asked).count() / 1000, holder);
      common::log_error("{}", text);
      if (refusal) *refusal = std::move(text);
      return Entry::Overdue;
    }
    const auto waited = micros(Clock::now() - asked);
    longest_wait_ = std::max(longest_wait_, waited);
    if (foreground) longest_foreground_wait_ = std::max(longest_foreground_wait_, waited);
    return Entry::Taken;
  }

  void leave() {
    std::string long_hold;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      assert(holds_ > 0 && "the write gate is released only by its holder");
      if (holds_ == 0 || --holds_ > 0) return;
      const auto held = Clock::now() - granted_at_;
      longest_hold_ = std::max(longest_hold_, micros(held));
      // Said of the holder that lets go: once the count is down nobody holds it.
      if (held >= kWriteGateLongHold)
        long_hold = fmt::format("The write turn was held {} ms by {}, running: {}", micros(held).count() / 1000,
                                describe(holder_), holder_.what[0] ? holder_.what : "?");
      Waiter* next = nullptr;
      if (!foreground_.empty() && (background_.empty() || streak_ < kForegroundStreak)) {
        next = foreground_.front();
        foreground_.pop_front();
        note_foreground_waiting();
        streak_ = background_.empty() ? 0 : streak_ + 1;
      } else if (!background_.empty()) {
        next = background_.front();
        background_.pop_front();
        streak_ = 0;
      }
      if (next) {
        take(next->id, *next->asker);
        next->granted = true;
        next->cv.notify_one();
      }
    }
    if (!long_hold.empty()) common::log_error("{}", long_hold);
  }

  bool foreground_waiting() const { return foreground_waiting_.load(std::memory_order_relaxed); }

  WriteGateStats stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteGateStats{grants_, longest_wait_, longest_foreground_wait_, longest_hold_,
                          foreground_.size() + background_.size()};
  }

 private:
  struct Waiter {
    std::thread::id id;
    const Asker* asker = nullptr;  // lives on the waiter's stack
    bool granted = false;
    std::condition_variable cv;
  };

  void take(std::thread::id owner, const Asker& asker) {
    owner_ = owner;
    holder_ = asker;
    holds_ = 1;
    ++grants_;
    granted_at_ = Clock::now();
    granted_wall_ = common::now();
  }

  static std::string describe(const Asker& a) {
    return fmt::format("thread {} \"{}\"", a.tid, a.name);
  }

  // Under the lock, after each change of the foreground lane.
  void note_foreground_waiting() { foreground_waiting_.store(!foreground_.empty(), std::memory_order_relaxed); }

  // Under the lock.
  std::string describe_holder() const {
    if (holds_ == 0) return "held by no one now";
    return fmt::format("held by {} since {} ({} ms), running: {}", describe(holder_), common::local_offset(granted_wall_),
                       micros(Clock::now() - granted_at_).count() / 1000, holder_.what[0] ? holder_.what : "?");
  }

  mutable std::mutex mutex_;
  std::thread::id owner_;
  Asker holder_;
  std::size_t holds_ = 0;
  Clock::time_point granted_at_;
  common::TimePoint granted_wall_;
  std::deque<Waiter*> foreground_, background_;
  std::size_t streak_ = 0;  // foreground grants in a row while background writers waited
  std::atomic<bool> foreground_waiting_{false};  // read without the lock
  std::uint64_t grants_ = 0;
  std::chrono::microseconds longest_wait_{0}, longest_foreground_wait_{0}, longest_hold_{0};
};

namespace {

struct HandleState {
  WriteGate* gate;
  bool holding = false;  // touched only by the thread using the handle
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<sqlite3*, HandleState*> handles;
  std::atomic<std::uint64_t> generation{1};
};

Registry& registry() {
  static auto* r = new Registry();  // lives as long as the process: handles may close during exit
  return *r;
}

struct CachedLookup {
  sqlite3* db = nullptr;
  HandleState* state = nullptr;
  std::uint64_t generation = 0;
};
thread_local CachedLookup last_lookup;

HandleState* state_of(sqlite3* db) {
  Registry& r = registry();
  const std::uint64_t generation = r.generation.load(std::memory_order_acquire);
  if (last_lookup.db == db && last_lookup.generation == generation) return last_lookup.state;
  std::lock_guard<std::mutex> lock(r.mutex);
  auto found = r.handles.find(db);
  last_lookup = CachedLookup{db, found == r.handles.end() ? nullptr : found->second,
                             r.generation.load(std::memory_order_relaxed)};
  return last_lookup.state;
}

void give_up(HandleState& state) {
  if (!state.holding) return;
  state.holding = false;
  state.gate->leave();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_word(const char*& p, const char* word) {
  const char* q = p;
  for (; *word; ++word, ++q)
    if ((*q | 0x20) != *word) return false;
  if (*q && !is_space(*q) && *q != ';') return false;
  p = q;
  return true;
}

// BEGIN IMMEDIATE and BEGIN EXCLUSIVE take the database's write lock at
// once, though SQLite counts them as statements that write nothing.
bool begins_write_transaction(sqlite3_stmt* stmt) {
  const char* p = sqlite3_sql(stmt);
  if (!p) return false;
  while (is_space(*p)) ++p;
  if ((*p | 0x20) != 'b' || !starts_word(p, "begin")) return false;
  while (is_space(*p)) ++p;
  return starts_word(p, "immediate") || starts_word(p, "exclusive");
}

}  // namespace

WriteGate* make_write_gate() { return new WriteGate(); }

void attach_write_gate(sqlite3* db, WriteGate* gate) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& slot = r.handles[db];
  delete slot;
  slot = new HandleState{gate};
  r.generation.fetch_add(1, std::memory_order_release);
}

void detach_write_gate(sqlite3* db) {
  Registry& r = registry();
  HandleState* state = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.handles.find(db);
    if (found == r.handles.end()) return;
    state = found->second;
    r.handles.erase(found);
    r.generation.fetch_add(1, std::memory_order_release);
  }
  give_up(*state);
  delete state;
}

std::optional<std::string> write_gate_before_step(sqlite3* db, sqlite3_stmt* stmt) {
  HandleState* state = state_of(db);
  if (!state || state->holding) return std::nullopt;
  if (sqlite3_stmt_readonly(stmt) && !begins_write_transaction(stmt)) return std::nullopt;
  std::string refusal;
  if (state->gate->enter(true, asker_for(sqlite3_sql(stmt)), &refusal) != WriteGate::Entry::Taken) return refusal;
  state->holding = true;
  return std::nullopt;
}

void write_gate_check(sqlite3* db) {
  HandleState* state = state_of(db);
  if (!state || !state->holding) return;
  if (sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE) return;
  give_up(*state);
}

WriteGate* write_gate_of(sqlite3* db) {
  HandleState* state = state_of(db);
  return state ? state->gate : nullptr;
}

WriteGateTurn::WriteGateTurn(WriteGate* gate, Wait wait, const char* what) : gate_(gate) {
  if (!gate_) return;
  if (gate_->enter(wait == Wait::UntilGranted, asker_for(what), nullptr) == WriteGate::Entry::Taken) return;
  gate_ = nullptr;
  taken_ = false;
}

WriteGateTurn::~WriteGateTurn() {
  if (gate_) gate_->leave();
}

ForegroundWrites::ForegroundWrites() { ++foreground_depth; }
ForegroundWrites::~ForegroundWrites() { --foreground_depth; }

WriteGateStats write_gate_stats(const WriteGate* gate) { return gate ? gate->stats() : WriteGateStats{}; }

bool foreground_writer_waiting(const WriteGate* gate) { return gate && gate->foreground_waiting(); }

}  // namespace db
