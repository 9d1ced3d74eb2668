/*
 * Keeps one entry per admitted connection, with counts by address, for remote peers and in total,
 * all changed under one mutex. admit checks the caps and hands out a slot that calls back with its
 * id: waiting and working mark whether the connection may be evicted, and destroying the slot
 * gives the place back. An evicted entry leaves the counts at once, so later calls from its slot
 * find no id and change nothing.
 */
#include "mcp_server/connection_limits.hpp"

#include <utility>

namespace mcp_server::http {

ConnectionSlot::~ConnectionSlot() {
  if (owner_) owner_->release(id_);
}

// The source is left without an owner, so its destructor releases nothing and the place is given
// back once.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release(id_);
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ConnectionSlot::waiting() {
  if (owner_) owner_->waiting(id_);
}

bool ConnectionSlot::working() { return !owner_ || owner_->working(id_); }

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::create(const ConnectionLimits& limits) {
  return std::shared_ptr<ConnectionAdmission>(new ConnectionAdmission(limits));
}

std::optional<ConnectionSlot> ConnectionAdmission::admit(const asio::ip::address& address,
                                                         std::function<void()> close) {
  const bool local = is_loopback(address);
  std::vector<std::function<void()>> closes;
  // Declared before the lock so that it outlives it: destroying an owned slot calls release, which
  // takes the same non-recursive mutex.
  ConnectionSlot slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t per_address = local ? limits_.per_loopback_address : limits_.per_remote_address;
    auto from_here = [&] {
      auto found = by_address_.find(address);
      return found == by_address_.end() ? std::size_t{0} : found->second;
    };
    if (from_here() >= per_address && !(local && make_room(&address, closes))) return std::nullopt;
    if (total_ >= limits_.total && !(local && make_room(nullptr, closes))) return std::nullopt;
    if (!local && remote_ >= limits_.remote_total) return std::nullopt;
    ++by_address_[address];
    ++total_;
    if (!local) ++remote_;
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{address, std::move(close), true, false, Clock::now()});
    slot.owner_ = shared_from_this();
    slot.id_ = id;
  }
  // Outside the lock: a close may run a connection's own code.
  for (auto& c : closes) c();
  return std::optional<ConnectionSlot>(std::move(slot));
}

bool ConnectionAdmission::make_room(const asio::ip::address* from, std::vector<std::function<void()>>& closes) {
  auto chosen = entries_.end();
  const auto waited_since = Clock::now() - limits_.room_after;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    if (!e.waiting || !e.close || (from && e.address != *from) || e.since > waited_since) continue;
    if (chosen == entries_.end()) {
      chosen = it;
      continue;
    }
    const Entry& best = chosen->second;
    // Never answered goes before answered, however long the latter has waited; among equals the
    // earlier start wins. Of waits of 5 s (answered), 2 s and 3 s (both unanswered), the 3 s one
    // is chosen.
    if (e.answered != best.answered ? !e.answered : e.since < best.since) chosen = it;
  }
  if (chosen == entries_.end()) return false;
  closes.push_back(std::move(chosen->second.close));
  forget(chosen);
  return true;
}

void ConnectionAdmission::forget(std::map<std::uint64_t, Entry>::iterator entry) {
  // Copied, because erasing the entry destroys the address that the counts below still need.
  const asio::ip::address address = entry->second.address;
  entries_.erase(entry);
  auto found = by_address_.find(address);
  if (found != by_address_.end() && --found->second == 0) by_address_.erase(found);
  if (total_ > 0) --total_;
  if (!is_loopback(address) && remote_ > 0) --remote_;
}

std::size_t ConnectionAdmission::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void ConnectionAdmission::release(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection closed to make room was forgotten then.
  if (auto found = entries_.find(id); found != entries_.end()) forget(found);
}

void ConnectionAdmission::waiting(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  Entry& e = found->second;
  if (e.waiting) return;  // a new connection has waited since it was admitted
  e.answered = true;
  e.waiting = true;
  e.since = Clock::now();
}

bool ConnectionAdmission::working(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return false;
  // From here make_room passes over this entry, so a request in hand is not cut off for a
  // newcomer.
  found->second.waiting = false;
  return true;
}

}  // namespace mcp_server::http
