// Something a search derives from the chunk rows, kept in memory per
// database for one change key (vector_index.hpp): a later key is followed
// by the rows the change log names when they are few enough, else it is
// loaded again by the background worker while the caller asks the table;
// what cannot be kept (the loader or follower says none) is not, and the
// caller asks the table.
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

#include "db/search_catch_up.hpp"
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

  // `name` names its loads on the background worker. Made once and never
  // destroyed (the worker may use it until exit).
  KeptAtKey(const char* name, Load load, Follow follow, MaxFollowed max_followed)
      : name_(name), load_(load), follow_(follow), max_followed_(max_followed) {}

  // What holds at `key`, read on `conn` (the caller's read transaction at
  // that key): what is kept, or what is kept followed by the rows changed
  // since when they are few enough; otherwise none, and the load is left to
  // the background worker of `db_path` (search_catch_up.hpp). No lock is held
  // while rows are read.
  std::shared_ptr<const T> at(Connection& conn, const EmbeddingsChangeKey& key, const std::string& db_path) {
    const DatabaseId id{key.device, key.inode};
    Kept kept;
    {
      std::lock_guard lock(mu_);
      auto found = databases_.find(id);
      if (found != databases_.end()) kept = found->second;
    }
    if (kept.value && kept.key == key) return kept.value;
    if (auto followed = follow(conn, kept, key)) return followed;
    catch_up_in_background(CatchUpTarget{db_path, key.device, key.inode}, name_,
                           [this, db_path](Connection& worker) { catch_up(worker, db_path); });
    return nullptr;
  }

  void clear() {
    stop_search_catch_up();
    std::lock_guard lock(mu_);
    databases_.clear();
  }

 private:
  using DatabaseId = std::pair<std::uint64_t, std::uint64_t>;  // device and inode
  struct Kept {
    EmbeddingsChangeKey key;
    std::shared_ptr<const T> value;
  };

  // `kept` followed to `key` when the log names few enough rows, and kept
  // unless another state was kept meanwhile; none otherwise.
  std::shared_ptr<const T> follow(Connection& conn, const Kept& kept, const EmbeddingsChangeKey& key) {
    if (!kept.value) return nullptr;
    auto rows = embeddings_rows_changed_between(conn, kept.key, key);
    if (!rows || !*rows || (*rows)->size() > max_followed_(*kept.value)) return nullptr;
    auto followed = follow_(conn, *kept.value, **rows);
    if (!followed || !*followed) return nullptr;
    auto value = std::make_shared<const T>(std::move(**followed));
    store(key, value, &kept.key);
    return value;
  }

  // On the worker: what holds at its newest key, followed or loaded.
  void catch_up(Connection& conn, const std::string& db_path) {
    const std::optional<EmbeddingsChangeKey> key = read_embeddings_change_key(conn, db_path);
    if (!key) return;
    Kept kept;
    {
      std::lock_guard lock(mu_);
      auto found = databases_.find({key->device, key->inode});
      if (found != databases_.end()) kept = found->second;
    }
    if (kept.value && kept.key == *key) return;
    if (follow(conn, kept, *key)) return;
    auto loaded = load_(conn);
    if (!loaded || !*loaded || catch_up_stopping()) return;
    store(*key, std::make_shared<const T>(std::move(**loaded)), kept.value ? &kept.key : nullptr);
  }

  // Keeps `value` at `key` if what is kept is still what it came from
  // (`from`; none: nothing was kept).
  void store(const EmbeddingsChangeKey& key, std::shared_ptr<const T> value, const EmbeddingsChangeKey* from) {
    std::lock_guard lock(mu_);
    const DatabaseId id{key.device, key.inode};
    // A few databases at most: the program has one; tests and tools open more.
    if (databases_.size() >= 4 && !databases_.count(id)) databases_.clear();
    auto found = databases_.find(id);
    const bool unchanged = found == databases_.end() || !found->second.value
                               ? !from
                               : from && found->second.key == *from && found->second.key.log_seq == from->log_seq;
    if (!unchanged) return;
    databases_[id] = Kept{key, std::move(value)};
  }

  const char* name_;
  Load load_;
  Follow follow_;
  MaxFollowed max_followed_;
  std::mutex mu_;
  std::map<DatabaseId, Kept> databases_;
};

}  // namespace db
