// rodazavur-relay [address] [port]: the relay device sync falls back to.
// Defaults 0.0.0.0 and 3340; runs until killed.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "device_sync/transport/relay_server.hpp"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "0.0.0.0";
  const int port = argc > 2 ? std::atoi(argv[2]) : 3340;
  // argv[2] exists whenever this branch runs, because the default 3340 is in range. A bad port
  // exits with 2, a relay that fails to start with 1.
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "[Vellumark] relay: invalid port %s\n", argv[2]);
    return 2;
  }
  auto relay = device_sync::transport::RelayServer::start(address, static_cast<std::uint16_t>(port));
  if (!relay) {
    std::fprintf(stderr, "[Vellumark] relay: %s\n", relay.error().c_str());
    return 1;
  }
  std::printf("[Vellumark] relay listening on %s\n", (*relay)->url().c_str());
  // Output to a pipe or file is buffered in blocks, and the process now waits indefinitely, so
  // without the flush the line could stay unseen.
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
