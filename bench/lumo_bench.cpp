// Cost of encoding and parsing one session-data packet of a typical call's results: ten ints
// and two strings. One item is one packet round trip. Then whole calls and logins of the
// client over TCP (below).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumo/LumoClient.h"
#include "lumo/packet/LumoPacket.h"
#include "lumo/LumoSsl.h"
#include "platform/Signals.h"
#include "tests/support/TempDir.h"

namespace {

void BM_PacketRoundTrip(benchmark::State& state) {
  const std::string login = "subscriber-0042";
  const std::string text = "Basic tariff, 100 Mbit/s, billed monthly";
  std::vector<uint8_t> wire(lumo::kBufferSize);
  LumoPacket out, in;
  for (auto _ : state) {
    out.clear();
    out.set_code(lumo::kSessionData);
    for (int32_t i = 0; i < 10; ++i) out.push_int(i * 1000);
    out.push_data(login.data(), login.size());
    out.push_data(text.data(), text.size());
    size_t len = 0;
    if (out.serialize(wire.data(), wire.size(), &len) != 0 || in.parse(wire.data(), len) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(in.items().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketRoundTrip);

}  // namespace

// ---- Calls and logins over 127.0.0.1 ----
// A LumoClient against an echo loop on the server form of LumoConn, one server thread per
// connection as in the core, TCP_NODELAY on both ends. A call sends an int and a string and
// reads them back, then the end of call. BM_Call/<mode>/N runs N connections at once (one
// benchmark thread each); items are calls (logins) per second of wall-clock time.
namespace {

constexpr int32_t kEchoFunction = 42;
const char kBenchUser[] = "bench";
const char kBenchPassword[] = "bench-password";
const LumoChallenge kBenchChallenge = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};

test_support::TempDir* g_cert_dir = nullptr;  // removed at the end of main

// The TLS files, made once by the tests' script into a temp dir; empty when that failed.
const std::string& cert_dir() {
  static const std::string path = [] {
    g_cert_dir = new test_support::TempDir("obx5_lumo_bench");
    test_support::TempDir* dir = g_cert_dir;
    const std::string cmd = std::string("bash ") + OBX5_LUMO_MAKE_CERTS + " " + dir->path + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    if (lumo_ssl_init_server(dir->file("server.pem"), dir->file("server.key")) != 0) return std::string();
    if (lumo_ssl_init_client(dir->file("ca.pem")) != 0) return std::string();
    return dir->path;
  }();
  return path;
}

void serve(int fd) {
  LumoConn c(fd);
  if (!c.send_hello(kBenchChallenge)) return;
  (void)c.recv_loop();
  LumoPacket& in = c.in_packet();
  if (c.broken() || in.code() != lumo::kLogin || !check_login_digest(in, kBenchPassword, kBenchChallenge)) return;
  int32_t mode = 0;
  (void)in.attr_int(lumo::kAttrSslMode, &mode);
  LumoPacket grant;
  grant.set_code(lumo::kAccessGranted);
  grant.set_attr_int(lumo::kAttrSslMode, mode);
  if (c.send_packet(grant) != 0 || (mode != 0 && c.ssl_accept(mode) != 0)) return;
  LumoPacket accept;
  accept.set_code(lumo::kSessionData);
  accept.set_attr_int(lumo::kAttrFunction, kEchoFunction);
  try {
    for (;;) {
      (void)c.recv_loop();
      if (c.broken() || in.code() != lumo::kCall) return;
      if (c.send_packet(accept) != 0) return;
      in.clear();
      const int32_t v = c.get_int();
      const std::string s = c.get_string();
      c.put_int(v);
      c.put_string(s);
      c.flush();
      if (!c.send_end_of_call()) return;
    }
  } catch (int) {
    // the client went in the middle of a call
  }
}

// Accepts until the process ends; never destroyed, so its threads may outlive main.
int echo_server_port() {
  static const int port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 0;
    std::thread([fd] {
      for (;;) {
        const int s = accept(fd, nullptr, nullptr);
        if (s < 0) continue;
        const int one = 1;
        (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, s).detach();
      }
    }).detach();
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

// The port, or 0 with the benchmark marked skipped.
int ready(benchmark::State& state, int mode) {
  if (mode != 0 && cert_dir().empty()) {
    state.SkipWithError("no TLS files (make_certs.sh failed)");
    return 0;
  }
  const int port = echo_server_port();
  if (port == 0) state.SkipWithError("no echo server");
  return port;
}

int one_call(LumoClient& client, int32_t value) {
  if (const int rc = client.call(kEchoFunction); rc != 0) return rc;
  try {
    client.conn().put_int(value);
    client.put_string("twelve bytes");
    client.flush();
    if (client.conn().get_int() != value || client.get_string().size() != 12) return EBADMSG;
  } catch (int e) {
    return e;
  }
  return client.wait_end_of_call();
}

void BM_Call(benchmark::State& state, int mode) {
  const int port = ready(state, mode);
  if (port == 0) return;
  LumoClient client("127.0.0.1", port);
  client.set_login(kBenchUser, kBenchPassword);
  client.set_ssl_mode(mode);
  if (client.open_session() != 0 || client.active_ssl_mode() != mode) {
    state.SkipWithError("login failed");
    return;
  }
  int32_t n = 0;
  for (auto _ : state) {
    if (one_call(client, ++n) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.close_session();
}

void BM_Login(benchmark::State& state, int mode) {
  const int port = ready(state, mode);
  if (port == 0) return;
  for (auto _ : state) {
    LumoClient client("127.0.0.1", port);
    client.set_login(kBenchUser, kBenchPassword);
    client.set_ssl_mode(mode);
    if (client.open_session() != 0 || client.active_ssl_mode() != mode) {
      state.SkipWithError("login failed");
      break;
    }
    client.close_session();
  }
  state.SetItemsProcessed(state.iterations());
}

void register_lumo_benchmarks() {
  for (const auto& [name, mode] : {std::pair<const char*, int>{"plain", 0}, {"tls", lumo::kSslMode1}}) {
    for (const int n : {1, 8})
      benchmark::RegisterBenchmark((std::string("BM_Call/") + name + "/" + std::to_string(n)).c_str(), BM_Call, mode)
          ->Threads(n)
          ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("BM_Login/") + name).c_str(), BM_Login, mode)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  register_lumo_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_cert_dir;
  return 0;
}
