/*
 * Keeps the relay's leases in four maps that must change together: registrations by id, the latest
 * id by address, and counts per sender block and per IPv6 /56. add and forget are where entries
 * enter and leave, so the counts stay in step with the registrations. Lookups test the lease
 * themselves and erase nothing; expired entries stay until reclaim runs, either from the caller or
 * from add when a cap is reached.
 */
#include "device_sync/transport/relay_registry.hpp"

#include <iterator>
#include <optional>

namespace device_sync::transport {

namespace {

std::string block_text(const boost::asio::ip::address& addr) {
  const auto block = sender_block(addr);
  return block.is_v6() ? block.to_string() + "/64" : block.to_string();
}

// The /56 of an IPv6 sender; none for IPv4, whose address is its block.
std::optional<boost::asio::ip::address> delegation_block(const boost::asio::ip::address& addr) {
  const auto block = sender_block(addr);
  if (!block.is_v6()) return std::nullopt;
  auto bytes = block.to_v6().to_bytes();
  // Byte 7 is the last of the /64 prefix, so clearing it leaves 56 bits: 2001:db8:0:1234::/64
  // becomes 2001:db8:0:1200::.
  bytes[7] = 0;
  return boost::asio::ip::address(boost::asio::ip::address_v6(bytes));
}

}  // namespace

common::Result<void, std::string> RelayRegistry::add(const std::string& id, const SocketAddr& addr,
                                                     Clock::time_point now) {
  auto existing = by_id_.end();
  bool address_full = false, delegation_full = false, relay_full = false;
  const auto wide = delegation_block(addr.address());
  // Works out which caps would refuse this registration. A renewal from the same block adds
  // nothing to its count, so it passes even at the cap: with 64 devices allowed and present, one
  // of them may renew but a 65th id is refused. Moving to another block counts against that block,
  // while the total concerns new ids only.
  auto check = [&] {
    existing = by_id_.find(id);
    const bool is_new = existing == by_id_.end();
    auto count = per_ip_.find(sender_block(addr.address()));
    address_full = (is_new || sender_block(existing->second.addr.address()) != sender_block(addr.address())) && count != per_ip_.end() &&
                   count->second >= limits_.per_address;
    if (wide) {
      auto wide_count = per_delegation_.find(*wide);
      delegation_full = (is_new || delegation_block(existing->second.addr.address()) != wide) &&
                        wide_count != per_delegation_.end() && wide_count->second >= limits_.per_delegation;
    }
    relay_full = is_new && by_id_.size() >= limits_.total;
  };
  check();
  // Expired leases make room before a cap refuses anyone.
  if (address_full || delegation_full || relay_full) {
    reclaim(now);
    // Reclaiming may have erased the entry `existing` points to, so the iterator and the flags
    // must be computed afresh.
    check();
  }
  if (address_full)
    return common::Err("relay full for this address: " + std::to_string(limits_.per_address) +
                       " devices are registered from " + block_text(addr.address()));
  if (delegation_full)
    return common::Err("relay full for this network: " + std::to_string(limits_.per_delegation) +
                       " devices are registered from " + wide->to_string() + "/56");
  if (relay_full) return common::Err("relay full: " + std::to_string(limits_.total) + " devices are registered");

  // The old entry goes first: emplace would not replace it, and its block's counts must drop
  // before the new ones rise.
  if (existing != by_id_.end()) forget(existing);
  by_id_.emplace(id, Registration{addr, now + lease_});
  id_by_addr_[addr] = id;
  ++per_ip_[sender_block(addr.address())];
  if (wide) ++per_delegation_[*wide];
  return {};
}

// The pointer refers to the stored entry and is valid only until that id is renewed or forgotten.
// A lease still holds at the exact instant it ends: registered at 100 s for 30 s, it is found at
// 130 s and not after.
const SocketAddr* RelayRegistry::find(const std::string& id, Clock::time_point now) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second.until < now) return nullptr;
  return &it->second.addr;
}

const std::string* RelayRegistry::id_at(const SocketAddr& addr, Clock::time_point now) const {
  auto it = id_by_addr_.find(addr);
  if (it == id_by_addr_.end()) return nullptr;
  auto registered = by_id_.find(it->second);
  if (registered == by_id_.end() || registered->second.until < now) return nullptr;
  return &it->second;
}

std::size_t RelayRegistry::reclaim(Clock::time_point now) {
  std::size_t gone = 0;
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    // Taken before forget erases the current node; erasing from a std::map leaves other iterators
    // valid.
    auto next = std::next(it);
    if (it->second.until < now) {
      forget(it);
      ++gone;
    }
    it = next;
  }
  return gone;
}

void RelayRegistry::forget(std::map<std::string, Registration>::iterator it) {
  const SocketAddr addr = it->second.addr;
  // A later id may have registered from the same address, in which case the reverse entry is that
  // id's and stays.
  if (auto at = id_by_addr_.find(addr); at != id_by_addr_.end() && at->second == it->first) id_by_addr_.erase(at);
  // Counts that reach zero are erased, so the map holds only blocks with registrations.
  if (auto n = per_ip_.find(sender_block(addr.address())); n != per_ip_.end() && --n->second == 0) per_ip_.erase(n);
  if (const auto wide = delegation_block(addr.address()))
    if (auto n = per_delegation_.find(*wide); n != per_delegation_.end() && --n->second == 0) per_delegation_.erase(n);
  by_id_.erase(it);
}

}  // namespace device_sync::transport
