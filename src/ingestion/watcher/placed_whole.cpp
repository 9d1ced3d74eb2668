#include "ingestion/watcher/placed_whole.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ingestion {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A record outlives the watcher's hearing of the rename by far; one the
// watcher never hears of (a folder not watched) must not pile up.
constexpr auto kForgottenAfter = std::chrono::minutes(1);
constexpr std::size_t kPruneAbove = 4096;

struct Identity {
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  SteadyClock::time_point noted;
};

using Key = std::pair<dev_t, ino_t>;

struct Registry {
  std::mutex mutex;
  std::map<Key, Identity> files;
  std::map<std::string, SteadyClock::time_point> removed;  // by the path's lexically normal text
  // The size at which each map is looked over next.
  std::size_t files_prune_at = kPruneAbove, removed_prune_at = kPruneAbove;
};

std::string removed_key(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// Forgets the records older than a minute and, past half the bound, the
// older half of the rest. Looked over only once the map has doubled since,
// so a burst of records costs each a share of one look, not a look each.
template <class Map>
void prune(Map& map, std::size_t& prune_at, SteadyClock::time_point now, const auto& noted_of) {
  if (map.size() < prune_at) return;
  std::erase_if(map, [&](const auto& entry) { return now - noted_of(entry.second) >= kForgottenAfter; });
  if (map.size() >= kMostRememberedWhole / 2) {
    std::vector<SteadyClock::time_point> times;
    times.reserve(map.size());
    for (const auto& entry : map) times.push_back(noted_of(entry.second));
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const SteadyClock::time_point cut = *middle;
    std::erase_if(map, [&](const auto& entry) { return noted_of(entry.second) < cut; });
  }
  prune_at = std::min(kMostRememberedWhole, std::max(kPruneAbove, map.size() * 2));
}

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: the sync may place a file during exit
  return *r;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool remember_placed_whole(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto now = SteadyClock::now();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  prune(r.files, r.files_prune_at, now, [](const Identity& identity) { return identity.noted; });
  r.files[{st.st_dev, st.st_ino}] = Identity{st.st_size, st.st_mtim, st.st_ctim, now};
  return true;
}

bool take_placed_whole(const std::string& path) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.files.empty()) return false;  // no look at the file for every event of a person's edits
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.files.find({st.st_dev, st.st_ino});
  if (found == r.files.end()) return false;
  const Identity kept = found->second;
  r.files.erase(found);
  return kept.size == st.st_size && same_time(kept.mtime, st.st_mtim) && same_time(kept.ctime, st.st_ctim) &&
         SteadyClock::now() - kept.noted < kForgottenAfter;
}

void remember_removed_whole(const std::string& path) {
  const auto now = SteadyClock::now();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  prune(r.removed, r.removed_prune_at, now, [](SteadyClock::time_point noted) { return noted; });
  r.removed[removed_key(path)] = now;
}

bool take_removed_whole(const std::string& path) {
  Registry& r = registry();
  SteadyClock::time_point noted;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.removed.find(removed_key(path));
    if (found == r.removed.end()) return false;
    noted = found->second;
    r.removed.erase(found);
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && SteadyClock::now() - noted < kForgottenAfter;
}

std::size_t remembered_whole_count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.files.size() + r.removed.size();
}

}  // namespace ingestion
