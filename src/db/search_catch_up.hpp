// Bringing what searches keep in memory up to date off the searching
// threads: a search that finds its vectors or postings too far behind the
// database answers from the database (or from what is kept plus the rows
// changed since) and leaves the whole catch-up to this worker.
//
// One worker thread per process, started when a job is queued. While
// searches keep coming (note_search_made() within the last 2 s) it runs the
// last job of each name again after every commit (note_database_committed())
// and at least every 25 ms, so that what they keep follows the database
// between them (a job finding nothing changed costs a key read); once they stop and nothing is queued the thread ends, so a process
// at rest runs none. It is joined by the next start, by
// stop_search_catch_up() and at exit. A job is named (a database
// and what is kept of it): queued again before it began, it runs once. Each
// job gets its own connection to its database, in a read transaction of its
// own, leased only while the file is still the one the job was queued for
// (same device and inode), so a database closed, removed or replaced
// meanwhile is never opened or made anew. A job checks catch_up_stopping() between rows; the stop also
// interrupts the statement running on the job's connection, so it ends
// within one row of work.
//
// Thread-safe. In a child forked from a process using it, jobs are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "db/sqlite.hpp"

namespace db {

struct CatchUpTarget {
  std::string db_path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Queues `job` under `name` for the target's database; a job queued under
// the same name and target that has not begun is replaced.
void catch_up_in_background(const CatchUpTarget& target, const std::string& name,
                            std::function<void(Connection& conn)> job);

// Every search says so (one clock read): it keeps the worker following.
void note_search_made();

// Every commit to a pooled database says so (the pool's commit hook): a
// worker following has its jobs run again at once. Costs a lock and a
// wake-up, and nothing while no search came lately.
void note_database_committed();

// On the worker while a stop is asked for: the job should return at once
// (what it did is dropped). Always false on other threads.
bool catch_up_stopping();

// Ends the job in hand (within one row), drops those queued and joins the
// worker; later jobs start it again.
void stop_search_catch_up();

// Waits until no job is queued or in hand (tests and benchmarks); the
// thread may go on following.
void wait_for_search_catch_up();

// How many jobs the worker has run, and how many of them ended by a stop.
struct CatchUpStats {
  std::uint64_t jobs = 0;
  std::uint64_t stopped = 0;
};
CatchUpStats search_catch_up_stats();

// Tests: how often the worker follows while searches come when no commit
// wakes it (25 ms by default).
void set_catch_up_follow_interval_for_tests(std::chrono::milliseconds every);

// Tests: called on the worker at every catch_up_stopping() check, to hold a
// job mid-way; none by default.
void set_catch_up_checkpoint_for_tests(std::function<void()> hook);

}  // namespace db
