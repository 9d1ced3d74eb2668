#include "ingestion/watcher/retried_writes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"

namespace ingestion {

namespace {

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(10);

struct Waiting {
  std::string what;
  RetriedWrite write;
  std::uint64_t version = 0;  // which write of the key this is
  std::size_t changes = 1;
};

struct Retries {
  std::mutex mutex;
  std::map<std::string, Waiting> waiting;
  std::map<std::string, std::uint64_t> latest;  // the newest write of each key that is being tried now
  std::uint64_t next_version = 1;
  bool retrying = false;  // a retry thread runs
  std::string trying;     // what the retry thread's write in hand is, "" between writes
  std::condition_variable_any wake;  // the retry thread is to end
  common::OwnedThreads owned;
  // Since none last waited: the writes that failed and the errors said. A
  // full disk fails the write of every file seen meanwhile, each the same
  // way: the console hears of each error once, and of their landing once.
  std::size_t failed_in_spell = 0;
  std::set<std::string> errors_said;
};

// Says a failure, on the console the first time its error is met while
// writes wait (and once that more fail the same way), else in the detail.
void say_failure(Retries& r, const std::string& what, const std::string& error, bool already_waiting) {
  if (!already_waiting) ++r.failed_in_spell;
  const auto [said, first] = r.errors_said.insert(error);
  if (first) {
    common::log_error("{} failed: {}; trying again", what, error);
  } else if (r.errors_said.insert(error + "\n(more)").second) {
    common::log_error("More writes fail the same way ({}); each is kept and tried again until it lands", error);
  } else {
    common::log_detail("{} failed: {}; trying again", what, error);
  }
}

// Once nothing waits any more, the spell of failures is over.
void end_spell_when_none_wait(Retries& r, const std::string& last_landed) {
  if (!r.waiting.empty() || r.failed_in_spell == 0) return;
  if (r.failed_in_spell == 1)
    common::log_info("{} succeeded on a later try", last_landed);
  else
    common::log_info("{} writes that had failed succeeded on a later try", r.failed_in_spell);
  r.failed_in_spell = 0;
  r.errors_said.clear();
}

Retries& retries() {
  static auto* r = new Retries();  // never destroyed: a write may fail during exit
  return *r;
}

void retry_until_none_wait(std::stop_token stop) {
  common::name_this_thread("ra-retry");
  Retries& r = retries();
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  for (;;) {
    std::map<std::string, Waiting> round;
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      // Ended early, what waits stays waiting for the next failure's retries.
      r.wake.wait_for(lock, stop, delay, [] { return false; });
      if (stop.stop_requested() || r.waiting.empty()) {
        r.retrying = false;
        return;
      }
      round = r.waiting;
    }
    bool any_failed = false;
    for (auto& [key, entry] : round) {
      {
        std::lock_guard<std::mutex> lock(r.mutex);
        // A stop between two writes ends the round; the rest keep waiting.
        if (stop.stop_requested()) {
          r.retrying = false;
          return;
        }
        r.trying = entry.what;
      }
      const auto done = entry.write();
      std::lock_guard<std::mutex> lock(r.mutex);
      r.trying.clear();
      auto found = r.waiting.find(key);
      if (found == r.waiting.end() || found->second.version != entry.version) continue;  // replaced meanwhile
      if (done) {
        common::log_detail("{} succeeded on a later try", entry.what);
        r.waiting.erase(found);
        end_spell_when_none_wait(r, entry.what);
      } else {
        any_failed = true;
      }
    }
    delay = any_failed ? std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry))
                       : std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  }
}

// Says the failure and keeps the write for the retry thread, started if
// it is not running. Under the retries' mutex.
void wait_for_retry(Retries& r, const std::string& key, Waiting waiting, const std::string& error) {
  say_failure(r, waiting.what, error, r.waiting.contains(key));
  r.waiting[key] = std::move(waiting);
  if (r.retrying) return;
  try {
    r.owned.start(retry_until_none_wait);
    r.retrying = true;
  } catch (const std::system_error& e) {
    // The next write that fails starts the retries again.
    common::log_error("Cannot start retrying ({}); the write waits for the next one", e.what());
  }
}

}  // namespace

void write_until_it_lands(const std::string& key, const std::string& what, RetriedWrite write,
                          std::size_t changes) {
  Retries& r = retries();
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    version = r.next_version++;
    r.latest[key] = version;
  }
  auto done = write();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A newer write of the key came while this one ran: it is the one that
  // counts, whatever became of this.
  auto newest = r.latest.find(key);
  if (newest == r.latest.end() || newest->second != version) return;
  r.latest.erase(newest);
  if (done) {
    if (r.waiting.erase(key) > 0) end_spell_when_none_wait(r, what);
    return;
  }
  wait_for_retry(r, key, Waiting{what, std::move(write), version, changes}, done.error());
}

void keep_for_retries(const std::string& key, const std::string& what, const std::string& error,
                      RetriedWrite write, std::size_t changes) {
  Retries& r = retries();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::uint64_t version = r.next_version++;
  wait_for_retry(r, key, Waiting{what, std::move(write), version, changes}, error);
}

bool end_retries(std::chrono::milliseconds limit) {
  Retries& r = retries();
  // The thread's wait ends at the stop request itself.
  if (r.owned.stop_within(limit) == 0) return true;
  std::lock_guard<std::mutex> lock(r.mutex);
  common::log_error("{} is still being tried {:g} s after the retries were asked to end; it is left to finish on its "
                    "own",
                    r.trying.empty() ? std::string("A retried write") : r.trying,
                    std::chrono::duration<double>(limit).count());
  return false;
}

std::size_t writes_waiting_for_retry(std::string_view prefix) {
  Retries& r = retries();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<std::size_t>(std::count_if(r.waiting.begin(), r.waiting.end(), [&](const auto& entry) {
    return std::string_view(entry.first).starts_with(prefix);
  }));
}

std::size_t unrecorded_manifest_changes() {
  Retries& r = retries();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::size_t changes = 0;
  for (const auto& [key, entry] : r.waiting)
    if (std::string_view(key).starts_with(kManifestWriteKey)) changes += entry.changes;
  return changes;
}

}  // namespace ingestion
