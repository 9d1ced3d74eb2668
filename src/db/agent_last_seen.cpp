/*
 * Remembers in process memory which stamps were written, with what value and when, so that
 * repeated calls can skip the database. A caller asks last_seen_due, takes a StampTurn, writes,
 * and then calls note_last_seen_written. The memory is shared by the threads of the process under
 * one mutex.
 */
#include "db/agent_last_seen.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <utility>

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

struct Written {
  std::string value;
  // Steady clock, so a change of the system time neither hastens nor delays a stamp.
  Clock::time_point at;
};

// The stamps written by this process, by database file and subject. Bounded:
// when it grows past the cap it starts over (the next call of each writes).
constexpr std::size_t kMaxRemembered = 4096;

struct Memory {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Written> written;
};

Memory& memory() {
  static Memory m;
  return m;
}

std::pair<std::string, std::string> key_of(Connection& conn, std::string_view subject) {
  const char* file = conn.raw() ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
  return {file ? file : "", std::string(subject)};
}

}  // namespace

bool last_seen_due(Connection& conn, std::string_view subject, std::string_view value) {
  auto key = key_of(conn, subject);
  if (key.first.empty()) return true;  // an in-memory or unnamed database: always write
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  auto found = m.written.find(key);
  return found == m.written.end() || found->second.value != value ||
         Clock::now() - found->second.at >= kLastSeenRefresh;
}

void note_last_seen_written(Connection& conn, std::string_view subject, std::string_view value) {
  auto key = key_of(conn, subject);
  if (key.first.empty()) return;
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  // Clearing makes the other stamps due again, which costs extra writes but loses no stored data.
  if (m.written.size() >= kMaxRemembered) m.written.clear();
  m.written[std::move(key)] = Written{std::string(value), Clock::now()};
}

namespace {

// Differs from last_seen_due in ignoring the value: a new address noted 10 seconds after the last
// write is due, yet does not wait for the gate. A stamp 40 seconds old is due without waiting, one
// 310 seconds old waits. The mutex is released on return, before any wait at the gate.
bool lags_too_long(Connection& conn, std::string_view subject) {
  auto key = key_of(conn, subject);
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  auto found = m.written.find(key);
  return found == m.written.end() || Clock::now() - found->second.at >= kLastSeenLongestLag;
}

}  // namespace

StampTurn::StampTurn(Connection& conn, std::string_view subject)
    : turn_(write_gate_of(conn.raw()),
            lags_too_long(conn, subject) ? WriteGateTurn::Wait::UntilGranted : WriteGateTurn::Wait::OnlyIfFree,
            "an agent's last-seen stamp") {}

void forget_last_seen(Connection& conn, std::string_view subject) {
  auto key = key_of(conn, subject);
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  m.written.erase(key);
}

}  // namespace db
