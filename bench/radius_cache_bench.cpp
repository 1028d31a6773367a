// The RADIUS cache's hot lookups over 100k logins (half dialup links, a quarter IP group
// entries, a quarter card logins stored in nine-digit form), the NAS lookup, the time of a
// full login_store rebuild, address claims from a busy pool, and one PAP request answered
// end to end over that cache. The logger runs at level 3 with its streams on /dev/null: the
// debug stream takes every line whatever the level, so each lookup still formats and writes
// its level-7 line, as it does in the server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

constexpr int kLogins = 100000;

void quiet_logger() {
  Logger* log = Logger::instance();
  log->set_level(3);
  for (int stream : {2, 6, 7}) log->open_stream(stream, "/dev/null", true);
}

std::string user_login(int i) {
  char text[32];
  snprintf(text, sizeof text, "user%06d", i);
  return text;
}

// Fills the cache with `logins` logins in the mix above.
void fill(RadiusCache* cache, int logins) {
  DialUpService service;
  service.service_id = 5;
  cache->set_dialup_service(service);
  const int dialup = logins / 2;
  for (int i = 0; i < dialup; ++i) {
    DLink l;
    l.link_id = i + 1;
    l.service_id = 5;
    l.account_id = i + 1;
    l.login = user_login(i);
    l.password = "secret";
    cache->set_dialup_link(l);
  }
  // Groups of 25 entries: plain logins first, then card logins.
  const int per_group = 25;
  int entry = 0;
  for (int g = 0; entry < logins - dialup; ++g) {
    std::vector<IpGroupEntry> entries;
    for (int k = 0; k < per_group && entry < logins - dialup; ++k, ++entry) {
      IpGroupEntry e;
      e.ip = 0x0a000000u + entry * 4;
      e.mask = 0xfffffffc;
      char text[32];
      if (entry < (logins - dialup) / 2)
        snprintf(text, sizeof text, "vpn%06d", entry);
      else
        snprintf(text, sizeof text, "%09d", entry);
      e.login = text;
      e.password = "pw";
      entries.push_back(e);
    }
    cache->replace_ip_group(g + 1, 500000 + g, 30, g + 1, entries);
  }
}

RadiusCache& shared_cache() {
  static RadiusCache* cache = [] {
    quiet_logger();
    auto* c = new RadiusCache;
    fill(c, kLogins);
    for (int i = 0; i < 100; ++i) {
      NasRecord n;
      n.nas_id = i + 1;
      n.name = "10.1.0." + std::to_string(i + 1);
      n.auth_secret = "auth";
      n.acct_secret = "acct";
      for (int a = 0; a < 3; ++a) n.attributes.push_back(RadiusAttr{0, 18 + a, std::vector<uint8_t>(16, 'x')});
      c->insert_nas(n);
    }
    return c;
  }();
  return *cache;
}

std::vector<std::string> keys(int count, std::string (*make)(int)) {
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.push_back(make(i));
  return out;
}

void run_find(benchmark::State& state, const std::vector<std::string>& logins, bool expect_found) {
  RadiusCache& cache = shared_cache();
  size_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<RadiusUser> user = cache.find_login(logins[i]);
    if ((user != nullptr) != expect_found) {
      state.SkipWithError("unexpected lookup result");
      break;
    }
    benchmark::DoNotOptimize(user);
    if (++i == logins.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindLogin_hit(benchmark::State& state) {
  // Every 7th dialup login: spread over the table.
  static const auto logins = keys(kLogins / 2 / 7, [](int i) { return user_login(i * 7); });
  run_find(state, logins, true);
}

void BM_FindLogin_card(benchmark::State& state) {
  // Stored as nine digits, asked for without the zeros: a miss, then the card form.
  static const auto logins = keys(kLogins / 4 / 7, [](int i) { return std::to_string(kLogins / 4 + i * 7); });
  run_find(state, logins, true);
}

void BM_FindLogin_miss(benchmark::State& state) {
  static const auto logins = keys(1000, [](int i) { return "nobody" + std::to_string(i); });
  run_find(state, logins, false);
}

void BM_GetNas(benchmark::State& state) {
  RadiusCache& cache = shared_cache();
  static const auto names = keys(100, [](int i) { return "10.1.0." + std::to_string(i + 1); });
  size_t i = 0;
  for (auto _ : state) {
    NasRecord nas;
    if (cache.get_nas(names[i], &nas) != 0) {
      state.SkipWithError("NAS not found");
      break;
    }
    benchmark::DoNotOptimize(nas);
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RebuildLoginStore(benchmark::State& state) {
  quiet_logger();
  RadiusCache cache;
  fill(&cache, static_cast<int>(state.range(0)));
  for (auto _ : state) cache.rebuild_login_store();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A PAP Access-Request from a known NAS for a dialup login, as it comes off the socket.
std::vector<uint8_t> pap_request(const std::string& secret, const std::string& login, const std::string& password) {
  using namespace radius;
  RadiusPacket p;
  p.code = kAccessRequest;
  p.identifier = 7;
  for (size_t i = 0; i < kAuthenticatorSize; ++i) p.authenticator[i] = static_cast<uint8_t>(0x5b * i + 3);
  p.add_text(0, kUserName, login);
  uint8_t pad[16] = {};
  std::copy(password.begin(), password.end(), pad);
  uint8_t mask[kMd5Size];
  if (md5({bytes_of(secret), ByteSpan(p.authenticator, kAuthenticatorSize)}, mask) != 0) std::abort();
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] ^= mask[i];
  p.add_bytes(0, kUserPassword, pad, sizeof pad);
  p.add_int(0, kNasIpAddress, 0x0A010001);  // 10.1.0.1
  p.add_int(0, kNasPort, 17);
  p.add_int(0, kNasPortType, 5);
  p.add_text(0, kCallingStationId, "00:11:22:33:44:55");
  const uint8_t zero[16] = {};
  p.add_bytes(0, kMessageAuthenticator, zero, sizeof zero);
  std::vector<uint8_t> out;
  if (p.encode(&secret, &out) != 0) std::abort();
  return out;
}

// Parse, NAS lookup and its secret, the request checks, PAP, the login lookup, an Accept with
// a Message-Authenticator, signed: the auth thread's work for one request, less the socket.
void BM_ParseAndAnswer(benchmark::State& state) {
  using namespace radius;
  RadiusCache& cache = shared_cache();
  const std::vector<uint8_t> wire = pap_request("auth", user_login(4242), "secret");
  std::vector<uint8_t> out;
  for (auto _ : state) {
    RadiusPacket request;
    std::string nas_name;
    NasRecord nas;
    if (request.parse(wire.data(), wire.size()) != 0 || request.nas_name(&nas_name) != 0 ||
        cache.get_nas(nas_name, &nas) != 0 || check_request(request, nas.auth_secret) != RequestCheck::kOk ||
        request.decode_password(nas.auth_secret, 0, kUserPassword) != 0) {
      state.SkipWithError("request refused");
      break;
    }
    std::vector<uint8_t> password;
    if (request.get_bytes(0, kUserPassword, &password) != 0) std::abort();
    std::unique_ptr<RadiusUser> user = cache.find_login(request.get_text(0, kUserName));
    if (!user || user->password != std::string(password.begin(), password.end())) {
      state.SkipWithError("login refused");
      break;
    }
    RadiusPacket reply;
    reply.code = kAccessAccept;
    reply.identifier = request.identifier;
    std::copy(std::begin(request.authenticator), std::end(request.authenticator), reply.authenticator);
    reply.add_int(0, kServiceType, 2);
    reply.add_int(0, kFramedProtocol, 1);
    reply.add_int(0, kSessionTimeout, 86400);
    const uint8_t zero[16] = {};
    reply.add_bytes(0, kMessageAuthenticator, zero, sizeof zero);
    if (reply.encode_signed(nas.auth_secret, &out) != 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ParseAndAnswer);
BENCHMARK(BM_FindLogin_hit)->Name("BM_FindLogin/hit");
BENCHMARK(BM_FindLogin_card)->Name("BM_FindLogin/card");
BENCHMARK(BM_FindLogin_miss)->Name("BM_FindLogin/miss");
BENCHMARK(BM_GetNas);
BENCHMARK(BM_RebuildLoginStore)->Arg(100000)->Unit(benchmark::kMillisecond);

