/*
 * Accepts connections on one thread and runs each handler on a thread of its own. The accept loop
 * looks up the negotiated ALPN in the handler table, which it reads without a lock, so handlers
 * must be added before spawn. The mutex guards the list of connection threads and the shutdown
 * flag, which the accept loop and shutdown share.
 */
#include "device_sync/transport/router.hpp"

#include "common/log.hpp"

namespace device_sync::transport {

Router::Router(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

Router::~Router() { shutdown(); }

void Router::add(const std::string& alpn, std::shared_ptr<ProtocolHandler> handler) {
  handlers_[alpn] = std::move(handler);
}

std::vector<std::string> Router::alpns() const {
  std::vector<std::string> out;
  for (const auto& [alpn, handler] : handlers_) out.push_back(alpn);
  return out;
}

void Router::spawn() {
  // The endpoint learns the protocols before the accept thread starts asking it for connections.
  endpoint_->set_accepted_alpns(alpns());
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void Router::accept_loop() {
  for (;;) {
    auto conn = endpoint_->accept(token_);
    if (!conn) return;  // cancelled or endpoint closed
    auto it = handlers_.find(conn->alpn());
    if (it == handlers_.end()) {
      conn->close(0, "no handler for this protocol");
      continue;
    }
    std::lock_guard lock(mutex_);
    if (shut_) return;
    // Joining under the lock is brief, since a thread sets `done` as its last step.
    std::erase_if(connection_threads_, [](ConnectionThread& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    connection_threads_.push_back({std::thread([handler = it->second, c = std::move(*conn), done]() mutable {
                                     // The handler takes `c` by move, so a second handle is kept
                                     // to close the connection if it fails.
                                     Connection held = c;
                                     if (auto r = handler->accept(std::move(c)); !r) {
                                       common::log_error("device sync: {}", r.error());
                                       // A refused peer is not left holding the
                                       // connection (and what it sent) until
                                       // the idle timeout.
                                       held.close(1, "refused");
                                     }
                                     done->store(true);
                                   }),
                                   done});
  }
}

// Only the first call does the work; a later one returns at once, even if the first is still
// joining. It must not run on a connection thread, which would then join itself.
void Router::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_) return;
    shut_ = true;
  }
  token_.cancel();
  // Once this thread has ended, no further connection threads can be added, so the list taken
  // below is complete.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (const auto& [alpn, handler] : handlers_) handler->shutdown();
  endpoint_->close();
  std::vector<ConnectionThread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock, so connection_threads() and is_shutdown() do not
    // wait for slow handlers.
    threads.swap(connection_threads_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

std::size_t Router::connection_threads() const {
  std::lock_guard lock(mutex_);
  return connection_threads_.size();
}

bool Router::is_shutdown() const {
  std::lock_guard lock(mutex_);
  return shut_;
}

}  // namespace device_sync::transport
