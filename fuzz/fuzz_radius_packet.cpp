// Any bytes as a RADIUS datagram: the parser stays inside them and names a reason for each
// refusal; a packet it takes answers every getter, dumps one line per value, encodes to bytes
// that parse back to the same values (less the one NUL a text may lose again), and goes
// through the password decoding and the request checks.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

void check_getters(const RadiusPacket& p, const RadiusAttr& a) {
  const RadiusPacket::Chain* c = p.values(a.vendor, a.attribute);
  if (!c || c->empty() || !p.has(a.vendor, a.attribute)) abort();
  const std::vector<uint8_t>& first = c->front();
  uint32_t v = 0;
  const int rc = p.get_int(a.vendor, a.attribute, &v);
  if (rc != (first.size() == 4 ? 0 : EINVAL)) abort();
  if (rc == 0 && v != radius::get32(first.data())) abort();
  std::vector<uint8_t> b;
  if (p.get_bytes(a.vendor, a.attribute, &b) != 0 || b != first) abort();
  if (p.get_text(a.vendor, a.attribute).size() > first.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RadiusPacket p;
  const int rc = p.parse(data, size);
  if (rc != 0) {
    if (rc != EINVAL || p.failure() == radius::DecodeFailure::kNone) abort();
    if (*radius::decode_failure_text(p.failure()) == '\0') abort();
    return 0;
  }
  if (p.length < radius::kHeaderSize || p.length > size || p.raw().size() != p.length) abort();
  if (std::memcmp(p.raw().data(), data, p.length) != 0) abort();

  std::vector<RadiusAttr> attrs;
  p.export_attrs(&attrs);
  for (const RadiusAttr& a : attrs) check_getters(p, a);
  std::ostringstream dump;
  p.dump(dump);
  size_t lines = 0;
  for (char c : dump.str()) lines += c == '\n';
  if (lines != attrs.size() + 2) abort();
  std::string nas;
  const int nrc = p.nas_name(&nas);
  if (nrc != 0 && nrc != ENOENT && nrc != EINVAL) abort();

  // encode -> parse: the same keys and values; a Message-Authenticator goes out as one of 16
  // octets, and only it can make the packet grow past 4096.
  std::vector<uint8_t> out;
  const int erc = p.encode(nullptr, &out);
  const bool has_ma = p.has(radius::kVendorNone, radius::kMessageAuthenticator);
  if (erc == EINVAL && !has_ma) abort();
  if (erc != 0 && erc != EINVAL) abort();
  if (erc == 0) {
    RadiusPacket q;
    if (q.parse(out.data(), out.size()) != 0) abort();
    if (q.code != p.code || q.identifier != p.identifier || q.length != out.size()) abort();
    if (std::memcmp(q.authenticator, p.authenticator, 16) != 0) abort();
    std::vector<RadiusAttr> want, got;
    for (const RadiusAttr& a : attrs) {
      const bool ma = a.vendor == radius::kVendorNone && a.attribute == radius::kMessageAuthenticator;
      if (ma) {
        if (want.empty() || want.back().vendor != a.vendor || want.back().attribute != a.attribute)
          want.push_back({a.vendor, a.attribute, {}});
        continue;
      }
      RadiusAttr w = a;
      if (!w.value.empty() && w.value.back() == 0 && radius::drops_trailing_nul(w.vendor, w.attribute, w.value.size()))
        w.value.pop_back();
      want.push_back(std::move(w));
    }
    q.export_attrs(&got);
    if (got.size() != want.size()) abort();
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].vendor != want[i].vendor || got[i].attribute != want[i].attribute) abort();
      const bool ma = got[i].vendor == radius::kVendorNone && got[i].attribute == radius::kMessageAuthenticator;
      if (ma ? got[i].value.size() != 16 : got[i].value != want[i].value) abort();
    }
    std::vector<uint8_t> signed_out;
    if (p.encode_signed("fuzz-secret", &signed_out) != 0 || signed_out.size() != out.size()) abort();
  }

  RadiusPacket d = p;
  const RadiusPacket::Chain* pw = p.values(radius::kVendorNone, radius::kUserPassword);
  const int drc = d.decode_password("fuzz-secret", radius::kVendorNone, radius::kUserPassword);
  const bool decodable = pw && !pw->front().empty() && pw->front().size() % 16 == 0;
  if (drc != (decodable ? 0 : ENOENT)) abort();
  if (drc == 0 && (d.password_hidden || d.encode(nullptr, &out) != EBADMSG)) abort();

  const radius::RequestCheck c = radius::check_request(p, "fuzz-secret");
  if (*radius::request_check_text(c) == '\0' && c != radius::RequestCheck::kOk) abort();
  (void)radius::check_request(p, "");
  return 0;
}
