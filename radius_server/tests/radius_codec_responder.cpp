// A test-only RADIUS server over the codec and one endpoint, for real NAS clients as peers:
//   radius_codec_responder --port P --secret S --password W
// An Access-Request whose PAP password is W gets an Access-Accept with an address, a Cisco
// pool, the two salted MPPE keys and a Message-Authenticator; any other an Access-Reject. An
// Accounting-Request gets its Accounting-Response. A request that fails its check gets no
// reply and a line on stderr. The trace lines go to stdout.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "radius_server/RadiusSocket.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

using namespace radius;

std::string error_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

void usage() {
  std::fprintf(stderr, "usage: radius_codec_responder --port P --secret S --password W\n");
  std::exit(2);
}

RadiusPacket reply_to(const RadiusPacket& req, uint8_t code) {
  RadiusPacket r;
  r.code = code;
  r.identifier = req.identifier;
  std::memcpy(r.authenticator, req.authenticator, kAuthenticatorSize);
  return r;
}

// 0 and the reply, or an error code and no reply.
int answer_access(RadiusPacket& req, const std::string& secret, const std::string& password, RadiusPacket* reply) {
  std::vector<uint8_t> plain;
  const bool pap = req.decode_password(secret, kVendorNone, kUserPassword) == 0 &&
                   req.get_bytes(kVendorNone, kUserPassword, &plain) == 0;
  if (!pap || std::string(plain.begin(), plain.end()) != password) {
    *reply = reply_to(req, kAccessReject);
    reply->add_cstring(kReplyMessage, "Authorization failed.");
    return 0;
  }
  *reply = reply_to(req, kAccessAccept);
  reply->add_int(kVendorNone, kFramedIpAddress, 0xC0000207);  // 192.0.2.7
  reply->add_text(kVendorCisco, kCiscoAvPair, "ip:addr-pool=p1");
  uint8_t send_key[16], recv_key[16];
  for (int i = 0; i < 16; ++i) {
    send_key[i] = static_cast<uint8_t>(i);
    recv_key[i] = static_cast<uint8_t>(15 - i);
  }
  reply->add_bytes(kVendorMicrosoft, kMsMppeSendKey, send_key, sizeof send_key);
  reply->add_bytes(kVendorMicrosoft, kMsMppeRecvKey, recv_key, sizeof recv_key);
  uint8_t salt1[2], salt2[2];
  if (int rc = draw_salt_pair(salt1, salt2)) return rc;
  if (int rc = reply->encrypt_salted(secret, kVendorMicrosoft, kMsMppeSendKey, salt1)) return rc;
  if (int rc = reply->encrypt_salted(secret, kVendorMicrosoft, kMsMppeRecvKey, salt2)) return rc;
  const uint8_t zero[kMessageAuthenticatorSize] = {};
  reply->add_bytes(kVendorNone, kMessageAuthenticator, zero, sizeof zero);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string secret, password;
  bool have_password = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (key == "--secret") {
      secret = argv[i + 1];
    } else if (key == "--password") {
      password = argv[i + 1];
      have_password = true;
    } else {
      usage();
    }
  }
  if (argc % 2 == 0 || port < 1 || port > 65535 || secret.empty() || !have_password) usage();

  RadiusSocket endpoint("127.0.0.1", port, &std::cout);
  if (int rc = endpoint.open()) {
    std::fprintf(stderr, "Connect failed: %d: %s\n", rc, error_text(rc).c_str());
    return 1;
  }
  for (;;) {
    RadiusPacket req;
    sockaddr_in from{};
    if (int rc = endpoint.receive(&req, &from)) {
      std::fprintf(stderr, "%d: %s\n", rc, error_text(rc).c_str());
      continue;
    }
    if (req.code != kAccessRequest && req.code != kAccountingRequest) continue;
    const std::string sender = platform::dotted(from.sin_addr.s_addr);
    if (RequestCheck c = check_request(req, secret); c != RequestCheck::kOk) {
      std::string nas;
      if (req.nas_name(&nas) != 0) nas = sender;
      std::fprintf(stderr, "%s from NAS <%s> (%s). Dropped\n", request_check_text(c), nas.c_str(), sender.c_str());
      continue;
    }
    RadiusPacket reply;
    if (req.code == kAccountingRequest) {
      reply = reply_to(req, kAccountingResponse);
    } else if (int rc = answer_access(req, secret, password, &reply)) {
      std::fprintf(stderr, "%d: %s\n", rc, error_text(rc).c_str());
      continue;
    }
    if (int rc = endpoint.send(reply, from, secret)) std::fprintf(stderr, "%d: %s\n", rc, error_text(rc).c_str());
  }
}
