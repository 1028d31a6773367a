#pragma once
// What the benchmarks with a real LUMO listener in the process share: the test certificates
// made afresh, the TLS contexts of both ends, and an RPCServer started on a free port of
// 127.0.0.1. The program defines OBX5_LUMO_MAKE_CERTS (lumo/tests/make_certs.sh).
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/rpc/RPCServer.h"
#include "lumo/LumoSsl.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

namespace bench_lumo {

// The certificates in certs and both TLS contexts from them. Before the first listener, which
// otherwise looks for the files in the settings.
inline void init_tls(const test_support::TempDir& certs) {
  const std::string cmd = std::string("bash ") + OBX5_LUMO_MAKE_CERTS + " " + certs.path + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
  if (lumo_ssl_init_server(certs.file("server.pem"), certs.file("server.key")) != 0 ||
      lumo_ssl_init_client(certs.file("ca.pem")) != 0)
    throw std::runtime_error("no TLS contexts");
}

// Starts server (its modules loaded) on 127.0.0.1: the port it listens on.
inline int start_listener(RPCServer& server) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int p = test_support::free_port(SOCK_STREAM);
    // The listener binds 11758 for port 0: a free one first; taken in between, try again.
    if (p <= 0 || server.set_address("127.0.0.1", p) != 0 || server.start() != 0)
      throw std::runtime_error("the listener did not start");
    for (int i = 0; i < 500 && server.bound_port() == 0 && server.last_error() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (server.bound_port() == p) return p;
    server.stop();  // taken in between: the accept thread gave up, try another
  }
  throw std::runtime_error("the listener did not bind");
}

}  // namespace bench_lumo
