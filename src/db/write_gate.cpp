/* The gate's invariants:
 *   - at most one thread owns a gate; `holds` counts its handles that hold
 *     the turn plus its WriteGateTurn objects, and the gate is free again
 *     only when that count is back to 0;
 *   - waiters are served in the order they came (the queue of their
 *     numbers); a thread that gives the turn up and asks again queues
 *     behind those already waiting;
 *   - a handle holds the turn from just before its first write until
 *     write_gate_check sees it without a write transaction; the registry
 *     maps every gated handle to its state, and the per-thread copy of the
 *     last lookup is trusted only while the registry's generation is
 *     unchanged (a handle closed and another opened at the same address).
 */
#include "db/write_gate.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.hpp"

namespace db {

class WriteGate {
 public:
  // False when the wait was too long and the caller goes on without the
  // turn (and so has none to give back).
  bool enter() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (holds_ > 0 && owner_ == me) {
      ++holds_;
      return true;
    }
    if (holds_ == 0 && waiting_.empty()) {
      grant(me, std::chrono::steady_clock::duration::zero());
      return true;
    }
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const auto asked = std::chrono::steady_clock::now();
    const bool granted =
        freed_.wait_for(lock, kWriteGateLongestWait, [&] { return holds_ == 0 && waiting_.front() == ticket; });
    if (!granted) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      freed_.notify_all();
      lock.unlock();
      common::log_error("A write waited over {} s for its turn; it goes on without it",
                        std::chrono::duration_cast<std::chrono::seconds>(kWriteGateLongestWait).count());
      return false;
    }
    waiting_.pop_front();
    grant(me, std::chrono::steady_clock::now() - asked);
    return true;
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holds_ == 0) return;
    if (--holds_ == 0) freed_.notify_all();
  }

  WriteGateStats stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteGateStats{grants_, std::chrono::duration_cast<std::chrono::microseconds>(longest_wait_)};
  }

 private:
  void grant(std::thread::id me, std::chrono::steady_clock::duration waited) {
    owner_ = me;
    holds_ = 1;
    ++grants_;
    longest_wait_ = std::max(longest_wait_, waited);
  }

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::thread::id owner_;
  std::size_t holds_ = 0;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t grants_ = 0;
  std::chrono::steady_clock::duration longest_wait_{0};
};

namespace {

struct HandleState {
  WriteGate* gate;
  bool holding = false;  // touched only by the thread using the handle
  bool overdue = false;  // holding without the turn: it waited too long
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
  if (state.overdue) {
    state.overdue = false;
    return;
  }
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

void write_gate_before_step(sqlite3* db, sqlite3_stmt* stmt) {
  HandleState* state = state_of(db);
  if (!state || state->holding) return;
  if (sqlite3_stmt_readonly(stmt) && !begins_write_transaction(stmt)) return;
  state->overdue = !state->gate->enter();
  state->holding = true;
}

void write_gate_check(sqlite3* db) {
  HandleState* state = state_of(db);
  if (!state || !state->holding) return;
  if (sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE) return;
  give_up(*state);
}

WriteGateTurn::WriteGateTurn(WriteGate* gate) : gate_(gate) {
  if (!gate_) return;
  if (!gate_->enter()) gate_ = nullptr;
}

WriteGateTurn::~WriteGateTurn() {
  if (gate_) gate_->leave();
}

WriteGateStats write_gate_stats(const WriteGate* gate) { return gate ? gate->stats() : WriteGateStats{}; }

}  // namespace db
