// The protocol router: hands every incoming connection to the handler
// registered under its ALPN, one thread per connection, until shut down.
// Shutdown cancels the token, stops accepting, runs every handler's
// shutdown, closes the endpoint (which ends the connections, so blocked
// handlers return) and joins the connection threads. Registration happens
// before spawn; afterwards the table is read-only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_sync/transport/endpoint.hpp"

namespace device_sync::transport {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // The record's name and fields, for diagnostics.
  virtual std::string debug() const = 0;
  // The protocol's work on an established connection; the error goes back
  // to the router, which logs it and closes the connection.
  virtual common::Result<void, std::string> accept(Connection conn) = 0;
  virtual void shutdown() {}
};

class Router {
 public:
  explicit Router(std::shared_ptr<Endpoint> endpoint);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A second registration under the same identifier replaces the first.
  void add(const std::string& alpn, std::shared_ptr<ProtocolHandler> handler);
  void spawn();
  void shutdown();
  bool is_shutdown() const;
  std::vector<std::string> alpns() const;
  // Connection threads not yet joined (diagnostics).
  std::size_t connection_threads() const;
  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }
  const CancellationToken& token() const { return token_; }

 private:
  void accept_loop();

  std::shared_ptr<Endpoint> endpoint_;
  CancellationToken token_;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  // One per connection; those that ended are joined as new ones start, so a
  // long run with many short connections does not pile up ended threads.
  struct ConnectionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ConnectionThread> connection_threads_;
  bool shut_ = false;
};

}  // namespace device_sync::transport
