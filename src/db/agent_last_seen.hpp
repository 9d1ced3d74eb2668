// When an agent's "last seen" and a token's "last used" stamps are written.
//
// Every tool call refreshes them, and a burst of calls from one agent would
// otherwise write the database once per call, each write taking the write
// lock that ingestion needs. A stamp is written when its value changes (a
// new address) or when the one written by this process is older than
// kLastSeenRefresh; so a stamp read back can be up to that much behind.
//
// A stamp is bookkeeping beside the call that is waiting for its answer:
// while other writers are at work (a folder being indexed) it is written
// only when the write gate is free at once, and is otherwise left due for a
// later call, unless this process has not written it for kLastSeenLongestLag
// (or ever). So it costs a call no wait behind the indexing but the first
// one in a while.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "db/write_gate.hpp"

namespace db {

inline constexpr std::chrono::seconds kLastSeenRefresh{30};
inline constexpr std::chrono::seconds kLastSeenLongestLag{300};

// True when the stamp named `subject` ("scope:<agent>", "token:<hash>") of
// the database behind `conn` should be written now with `value`; the caller
// then writes it and calls note_last_seen_written.
bool last_seen_due(Connection& conn, std::string_view subject, std::string_view value);
void note_last_seen_written(Connection& conn, std::string_view subject, std::string_view value);
// The turn to write a due stamp now (see above); taken() says whether to.
class StampTurn {
 public:
  StampTurn(Connection& conn, std::string_view subject);
  bool taken() const { return turn_.taken(); }

 private:
  WriteGateTurn turn_;
};

// Forgets the stamps of the subject (its row was removed: the next call writes).
void forget_last_seen(Connection& conn, std::string_view subject);

}  // namespace db
