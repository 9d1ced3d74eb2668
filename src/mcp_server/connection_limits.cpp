#include "mcp_server/connection_limits.hpp"

namespace mcp_server::http {

ConnectionSlot::~ConnectionSlot() {
  if (owner_) owner_->release(address_);
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release(address_);
    owner_ = std::move(other.owner_);
    address_ = other.address_;
  }
  return *this;
}

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::create(const ConnectionLimits& limits) {
  return std::shared_ptr<ConnectionAdmission>(new ConnectionAdmission(limits));
}

std::optional<ConnectionSlot> ConnectionAdmission::admit(const asio::ip::address& address) {
  const bool local = is_loopback(address);
  std::lock_guard<std::mutex> lock(mutex_);
  if (total_ >= limits_.total) return std::nullopt;
  if (!local && remote_ >= limits_.remote_total) return std::nullopt;
  std::size_t& from_here = by_address_[address];
  if (from_here >= (local ? limits_.per_loopback_address : limits_.per_remote_address)) {
    if (from_here == 0) by_address_.erase(address);
    return std::nullopt;
  }
  ++from_here;
  ++total_;
  if (!local) ++remote_;
  ConnectionSlot slot;
  slot.owner_ = shared_from_this();
  slot.address_ = address;
  return slot;
}

std::size_t ConnectionAdmission::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void ConnectionAdmission::release(const asio::ip::address& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_address_.find(address);
  if (found != by_address_.end() && --found->second == 0) by_address_.erase(found);
  if (total_ > 0) --total_;
  if (!is_loopback(address) && remote_ > 0) --remote_;
}

}  // namespace mcp_server::http
