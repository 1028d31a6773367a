// The password checks of an Access-Request, one item per check: PAP, CHAP, MS-CHAPv2 (RFC 2759's
// example) and MS-CHAPv2 with its MPPE keys. The debug lines go to /dev/null as in a quiet run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/NameHolder.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "radius_server/schemes/PasswordSchemes.h"

namespace {

using namespace radius;

// Shared input of the checks: one dial-up service (id 5) and one link that carries the login and
// password. The link's service_id must match the service stored before it.
struct Setup {
  Setup() {
    Logger* log = Logger::instance();
    log->set_level(3);
    for (int stream : {2, 6, 7}) log->open_stream(stream, "/dev/null", true);
    DialUpService service;
    service.service_id = 5;
    cache.set_dialup_service(service);
    DLink l;
    l.link_id = 1;
    l.service_id = 5;
    l.account_id = 101;
    l.login = "user";
    l.password = "clientPass";
    cache.set_dialup_link(l);
    // The name keeps its capital as sent, because the MS-CHAPv2 challenge hash covers its exact
    // bytes; the cache lookup below uses the lower-case login stored in the link.
    session.login = "User";
    session.user = cache.find_login("user");
    if (!session.user) std::abort();
  }

  RadiusCache cache;
  NameHolder src{"RADIUS Auth"};
  AuthSession session{1, "User", time(nullptr)};
};

// Reads two digits per byte, so "5B5D" gives 0x5B, 0x5D. An odd last digit is dropped.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; p[0] && p[1]; p += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

template <class Check>
void run(benchmark::State& state, const RadiusPacket& request, Check check) {
  // Built once per instantiation, before timing starts. Each lambda has its own type, so each
  // benchmark has its own cache and session, kept when the library calls it again with more
  // iterations.
  static Setup setup;
  for (auto _ : state) {
    RadiusPacket reply;
    // The session outlives the iteration and the check gets a mutable pointer to it, so the state
    // is set again each time.
    setup.session.state = 8;
    // A refused request must not be timed as if it were a full check.
    if (!check(setup, request, &reply)) std::abort();
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Pap(benchmark::State& state) {
  RadiusPacket r;
  r.add_text(0, kUserPassword, "clientPass");
  r.password_hidden = false;
  run(state, r, [](Setup& s, const RadiusPacket& q, RadiusPacket* a) { return check_pap(&s.src, q, a, &s.session); });
}

void BM_Chap(benchmark::State& state) {
  RadiusPacket r;
  // A fixed pattern modulo 256 keeps runs comparable: byte 0 is 7, byte 1 is 56, byte 6 is 301 -
  // 256 = 45.
  for (size_t i = 0; i < kAuthenticatorSize; ++i) r.authenticator[i] = static_cast<uint8_t>(0x31 * i + 7);
  uint8_t v[17];
  v[0] = 9;
  // CHAP's response is MD5 over identifier, password and challenge. The packet carries no separate
  // challenge attribute, so the authenticator serves as the challenge and must be filled first.
  if (md5({{v, 1}, bytes_of("clientPass"), {r.authenticator, kAuthenticatorSize}}, v + 1) != 0) std::abort();
  r.add_bytes(0, kChapPassword, v, sizeof v);
  run(state, r, [](Setup& s, const RadiusPacket& q, RadiusPacket* a) { return check_chap(&s.src, q, a, &s.session); });
}

// RFC 2759 9.2.
RadiusPacket mschap_request() {
  RadiusPacket r;
  const auto challenge = hex("5B5D7C7D7B3F2F3E3C2C602132262628");
  r.add_bytes(kVendorMicrosoft, kMsChapChallenge, challenge.data(), challenge.size());
  std::vector<uint8_t> resp{0x1c, 0};
  const auto peer = hex("21402324255E262A28295F2B3A337C7E");
  resp.insert(resp.end(), peer.begin(), peer.end());
  // Eight reserved zero bytes separate the peer challenge from the NT response, making 2 + 16 + 8
  // + 24 = 50 bytes.
  resp.resize(resp.size() + 8, 0);
  const auto nt = hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
  resp.insert(resp.end(), nt.begin(), nt.end());
  r.add_bytes(kVendorMicrosoft, kMsChap2Response, resp.data(), resp.size());
  return r;
}

void BM_MsChapV2(benchmark::State& state) {
  run(state, mschap_request(),
      [](Setup& s, const RadiusPacket& q, RadiusPacket* a) { return check_mschapv2(&s.src, q, a, &s.session, 0); });
}

void BM_MsChapV2Mppe(benchmark::State& state) {
  run(state, mschap_request(), [](Setup& s, const RadiusPacket& q, RadiusPacket* a) {
    return check_mschapv2(&s.src, q, a, &s.session, kAuthFlagMppe);
  });
}

BENCHMARK(BM_Pap);
BENCHMARK(BM_Chap);
BENCHMARK(BM_MsChapV2);
BENCHMARK(BM_MsChapV2Mppe);

}  // namespace

BENCHMARK_MAIN();
