// Something a search derives from the chunk rows, kept in memory per
// database for one change key (vector_index.hpp): a later key is followed
// by the rows the change log names when they are few enough, else it is
// loaded again; what cannot be kept (the loader or follower says none) is
// not, and the caller then asks the table.
//
// Thread-safe; what is kept is immutable once stored and shared by readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "db/vector_index.hpp"

namespace db {

template <class T>
class KeptAtKey {
 public:
  using Load = SqlResult<std::optional<T>> (*)(Connection& conn);
  using Follow = SqlResult<std::optional<T>> (*)(Connection& conn, const T& old,
                                                  const std::vector<std::int64_t>& touched);
  // The most changed rows worth following from `kept`.
  using MaxFollowed = std::size_t (*)(const T& kept);

  KeptAtKey(Load load, Follow follow, MaxFollowed max_followed)
      : load_(load), follow_(follow), max_followed_(max_followed) {}

  // What holds at `key`, read on `conn` (the caller's read transaction at
  // that key) when it is not kept; none when it cannot be kept.
  std::shared_ptr<const T> at(Connection& conn, const EmbeddingsChangeKey& key) {
    std::lock_guard lock(mu_);
    const std::pair<std::uint64_t, std::uint64_t> id{key.device, key.inode};
    // A few databases at most: the program has one; tests and tools open more.
    if (databases_.size() >= 4 && !databases_.count(id)) databases_.clear();
    Kept& kept = databases_[id];
    if (kept.value && kept.key == key) return kept.value;
    std::optional<T> next;
    if (kept.value)
      if (auto rows = embeddings_rows_changed_between(conn, kept.key, key); rows && *rows)
        if ((*rows)->size() <= max_followed_(*kept.value))
          if (auto followed = follow_(conn, *kept.value, **rows); followed && *followed) next = std::move(**followed);
    if (!next)
      if (auto loaded = load_(conn); loaded && *loaded) next = std::move(**loaded);
    if (!next) {
      databases_.erase(id);
      return nullptr;
    }
    kept.key = key;
    kept.value = std::make_shared<const T>(std::move(*next));
    return kept.value;
  }

  void clear() {
    std::lock_guard lock(mu_);
    databases_.clear();
  }

 private:
  struct Kept {
    EmbeddingsChangeKey key;
    std::shared_ptr<const T> value;
  };
  Load load_;
  Follow follow_;
  MaxFollowed max_followed_;
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Kept> databases_;  // by device and inode
};

}  // namespace db
