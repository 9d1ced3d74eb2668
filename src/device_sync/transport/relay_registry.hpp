// Where each device registered with the relay is: one lease per id, renewed
// by each new registration and reclaimed once it has run out. Registrations
// are capped per sender (an IPv4 address, an IPv6 /64: sender_block), per
// IPv6 /56 and in all, so that neither one sender nor many can make the
// relay hold more than it has room for.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "common/result.hpp"
#include "device_sync/transport/peer_addr.hpp"

namespace device_sync::transport {

struct RelayLimits {
  std::size_t total = 16384;
  std::size_t per_address = 64;  // devices behind one sender (a household's NAT or /64)
  // Devices in one IPv6 /56, the block a provider commonly delegates to one
  // home: without it one delegation's 256 /64s could fill the whole relay.
  std::size_t per_delegation = 256;
};

class RelayRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RelayRegistry(RelayLimits limits = {}, Clock::duration lease = std::chrono::seconds(30))
      : limits_(limits), lease_(lease) {}

  // Registers `id` at `addr` until now + the lease (moving it when it was
  // elsewhere); an error that names the cap when one refuses it.
  common::Result<void, std::string> add(const std::string& id, const SocketAddr& addr, Clock::time_point now);
  // Where `id` is while its lease runs.
  const SocketAddr* find(const std::string& id, Clock::time_point now) const;
  // The id registered from `addr` while its lease runs.
  const std::string* id_at(const SocketAddr& addr, Clock::time_point now) const;
  // Forgets every registration whose lease has run out; how many went.
  std::size_t reclaim(Clock::time_point now);
  std::size_t size() const { return by_id_.size(); }

 private:
  struct Registration {
    SocketAddr addr;
    Clock::time_point until;
  };
  void forget(std::map<std::string, Registration>::iterator it);

  RelayLimits limits_;
  Clock::duration lease_;
  std::map<std::string, Registration> by_id_;
  std::map<SocketAddr, std::string> id_by_addr_;  // the last id registered from each address
  std::map<boost::asio::ip::address, std::size_t> per_ip_;  // by sender_block
  std::map<boost::asio::ip::address, std::size_t> per_delegation_;  // by IPv6 /56 (none for IPv4)
};

}  // namespace device_sync::transport
