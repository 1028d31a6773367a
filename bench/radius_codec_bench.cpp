// The RADIUS codec on the server's hot path: a request parsed, a reply built, salted and
// signed. One item is one packet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

using namespace radius;

// Shared by the request encoder, the key salting and the reply signing, so it is passed by pointer
// in one place and by reference in the others.
const std::string kSecret = "bench-secret-0123";

// Aborts if encoding fails, so no benchmark goes on to time an empty or partial packet.
std::vector<uint8_t> encoded(const RadiusPacket& p) {
  std::vector<uint8_t> out;
  if (p.encode(&kSecret, &out) != 0) std::abort();
  return out;
}

void fill_authenticator(RadiusPacket* p) {
  // A fixed pattern modulo 256 keeps the bytes the same from run to run: index 0 gives 7, index 5
  // gives 252, and index 6 gives 301, stored as 45.
  for (size_t i = 0; i < kAuthenticatorSize; ++i) p->authenticator[i] = static_cast<uint8_t>(0x31 * i + 7);
}

// A PAP login as a dial-up or VPN NAS sends it.
std::vector<uint8_t> access_request() {
  RadiusPacket p;
  p.code = kAccessRequest;
  p.identifier = 42;
  fill_authenticator(&p);
  p.add_text(0, kUserName, "subscriber-000123");
  // One 16-byte block, the smallest length a hidden User-Password may have. Parsing is all that is
  // timed here, so these bytes are not unhidden and need not match kSecret.
  const uint8_t hidden[16] = {0x8a, 0x11, 0x3c, 0x55, 0x01, 0x92, 0xfe, 0x20, 0x71, 0x0c, 0xd3, 0x4e, 0x66, 0x9b, 0x02, 0x10};
  p.add_bytes(0, kUserPassword, hidden, sizeof hidden);
  p.add_int(0, kNasIpAddress, 0x0A000001);
  p.add_int(0, kNasPort, 17);
  p.add_int(0, kServiceType, 2);
  p.add_int(0, kFramedProtocol, 1);
  p.add_text(0, kCalledStationId, "vpn.example");
  p.add_text(0, kCallingStationId, "00:11:22:33:44:55");
  p.add_text(0, kNasIdentifier, "nas-01");
  p.add_int(0, kNasPortType, 5);
  const uint8_t zero[16] = {};
  p.add_bytes(0, kMessageAuthenticator, zero, sizeof zero);
  return encoded(p);
}

// A Stop with the counters and the Cisco call attributes.
std::vector<uint8_t> acct_stop() {
  RadiusPacket p;
  p.code = kAccountingRequest;
  p.identifier = 43;
  fill_authenticator(&p);
  p.add_text(0, kUserName, "subscriber-000123");
  p.add_int(0, kNasIpAddress, 0x0A000001);
  p.add_int(0, kNasPort, 17);
  p.add_int(0, kFramedIpAddress, 0xC0000207);
  p.add_text(0, kCalledStationId, "vpn.example");
  p.add_text(0, kCallingStationId, "00:11:22:33:44:55");
  p.add_int(0, kAcctStatusType, 2);
  p.add_int(0, kAcctDelayTime, 0);
  // Both octet counts are below 2^32, so each fits its 32-bit attribute without a gigawords
  // attribute beside it.
  p.add_int(0, kAcctInputOctets, 123456789);
  p.add_int(0, kAcctOutputOctets, 987654321);
  p.add_text(0, kAcctSessionId, "0000A1B2C3D4");
  p.add_int(0, kAcctSessionTime, 3600);
  p.add_int(0, kAcctInputPackets, 100000);
  p.add_int(0, kAcctOutputPackets, 200000);
  p.add_int(0, kNasPortType, 5);
  p.add_text(kVendorCisco, kH323ConfId, "h323-conf-id=4A1B2C3D 11223344 55667788 99AABBCC");
  p.add_text(kVendorCisco, kH323SetupTime, "h323-setup-time=12:00:00.000 UTC Mon Jan 1 2024");
  p.add_text(kVendorCisco, kH323DisconnectCause, "h323-disconnect-cause=10");
  return encoded(p);
}

// The packet is built once, before the loop. A fresh RadiusPacket per iteration keeps attributes
// from piling up, and its construction and destruction are part of the measured time.
void BM_Parse(benchmark::State& state, std::vector<uint8_t> (*make)()) {
  const std::vector<uint8_t> wire = make();
  for (auto _ : state) {
    RadiusPacket p;
    if (p.parse(wire.data(), wire.size()) != 0) std::abort();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// The accept a PAP or MS-CHAPv2 login gets: the attributes, two salted keys with their pair
// of salts drawn, the Message-Authenticator and the Response Authenticator.
void BM_EncodeSigned(benchmark::State& state) {
  // Holds what is the same in every reply, built outside the timed loop. The two keys are left out
  // because they are encrypted anew each time.
  RadiusPacket base;
  base.code = kAccessAccept;
  base.identifier = 42;
  fill_authenticator(&base);
  base.add_int(0, kServiceType, 2);
  base.add_int(0, kFramedProtocol, 1);
  base.add_int(0, kFramedIpAddress, 0xC0000207);
  base.add_int(0, kFramedIpNetmask, 0xFFFFFFFF);
  base.add_int(0, kSessionTimeout, 86400);
  base.add_text(kVendorCisco, kCiscoAvPair, "ip:addr-pool=p1");
  base.add_int(kVendorMicrosoft, kMsMppeEncryptionPolicy, 1);
  base.add_int(kVendorMicrosoft, kMsMppeEncryptionTypes, 6);
  const uint8_t zero[16] = {};
  base.add_bytes(0, kMessageAuthenticator, zero, sizeof zero);
  uint8_t send_key[16], recv_key[16];
  for (int i = 0; i < 16; ++i) {
    send_key[i] = static_cast<uint8_t>(i);
    recv_key[i] = static_cast<uint8_t>(15 - i);
  }
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // The copy is timed too. It is needed because the keys are added and encrypted inside the
    // packet; reusing one packet would add another pair on each pass.
    RadiusPacket r = base;
    r.add_bytes(kVendorMicrosoft, kMsMppeSendKey, send_key, sizeof send_key);
    r.add_bytes(kVendorMicrosoft, kMsMppeRecvKey, recv_key, sizeof recv_key);
    uint8_t s1[2], s2[2];
    // The order matters: the salts must exist before the keys are encrypted, and signing comes
    // last because the signature covers the encrypted bytes. The chain stops at the first failure
    // and aborts.
    if (draw_salt_pair(s1, s2) != 0 || r.encrypt_salted(kSecret, kVendorMicrosoft, kMsMppeSendKey, s1) != 0 ||
        r.encrypt_salted(kSecret, kVendorMicrosoft, kMsMppeRecvKey, s2) != 0 || r.encode_signed(kSecret, &out) != 0)
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The capture passes the builder function itself, so BM_Parse runs it during its own setup.
BENCHMARK_CAPTURE(BM_Parse, AccessRequest, access_request);
BENCHMARK_CAPTURE(BM_Parse, AcctStop, acct_stop);
BENCHMARK(BM_EncodeSigned)->Name("BM_EncodeSigned/Accept");

}  // namespace

BENCHMARK_MAIN();
