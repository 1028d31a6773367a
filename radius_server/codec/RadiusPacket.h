#pragma once
// A RADIUS packet in memory: the header, and the attributes by (vendor, attribute) in key
// order, each key a chain of values in the order they came or were added. parse, the getters
// and the encoders stay inside the bytes they are given: no socket, lock, log, clock or
// setting; secrets and random bytes come in as arguments. The wire format is RadiusWire.h.
// Not thread-safe: one owner at a time (the thread handling the request).
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "radius_server/codec/RadiusAttr.h"

namespace radius {

// Why parse refused a datagram.
enum class DecodeFailure : uint8_t {
  kNone,         // parsed
  kSize,         // below 20 or above 4096 octets
  kShort,        // fewer octets than the header's Length
  kLength,       // the header's Length below 20
  kAttrLength,   // an attribute's length octet below 2 (8 for a Vendor-Specific)
  kAttrOverrun,  // an attribute reaching past Length
};
// The one table of texts, "" for a value outside the enum.
const char* decode_failure_text(DecodeFailure f);

// What a request's integrity check found (check_request).
enum class RequestCheck : uint8_t {
  kOk,
  kBadRequestAuthenticator,         // Accounting-Request: RFC 2866 authenticator wrong
  kBadMessageAuthenticator,         // Message-Authenticator present and wrong
  kEapWithoutMessageAuthenticator,  // EAP-Message and no Message-Authenticator
};
// The one table of texts: the start of the line the server logs ("" for kOk).
const char* request_check_text(RequestCheck c);

}  // namespace radius

class RadiusPacket {
 public:
  using Key = std::pair<int32_t, int32_t>;  // (vendor, attribute); vendor 0: standard
  using Chain = std::vector<std::vector<uint8_t>>;

  // 0; EINVAL (22) for a datagram the codec refuses (failure() says why); ENOMEM. A refusal
  // leaves the packet as it was. Keeps the first Length octets (raw()) for check_request.
  [[nodiscard]] int parse(const uint8_t* data, size_t size);
  radius::DecodeFailure failure() const { return failure_; }

  bool has(int32_t vendor, int32_t attribute) const;
  // ENOENT (2) absent; EINVAL (22) when the first value is not 4 octets.
  [[nodiscard]] int get_int(int32_t vendor, int32_t attribute, uint32_t* value) const;
  // ENOENT absent.
  [[nodiscard]] int get_bytes(int32_t vendor, int32_t attribute, std::vector<uint8_t>* out) const;
  // The first value after its first "=" (the whole value without one); "" when absent.
  std::string get_text(int32_t vendor, int32_t attribute) const;
  // The chain of a key, or null.
  const Chain* values(int32_t vendor, int32_t attribute) const;

  void add_int(int32_t vendor, int32_t attribute, uint32_t value);
  void add_bytes(int32_t vendor, int32_t attribute, const void* data, size_t size);
  void add_text(int32_t vendor, int32_t attribute, const std::string& text);
  // Reply-Message and its like: the text with a terminating NUL, under vendor 0.
  void add_cstring(int32_t attribute, const std::string& text);
  void erase(int32_t vendor, int32_t attribute);
  void clear_attrs() { attrs_.clear(); }

  // One RadiusAttr per value: keys in order, each chain in order.
  void export_attrs(std::vector<RadiusAttr>* out) const;

  // RFC 2865 5.2. EINVAL without a secret; ENOENT when absent or not a multiple of 16 octets.
  [[nodiscard]] int decode_password(const std::string& secret, int32_t vendor, int32_t attribute);
  // RFC 2548 2.4.2 with the two random octets given (the first gets its high bit set).
  // EINVAL without a secret; ENOENT when absent.
  [[nodiscard]] int encrypt_salted(const std::string& secret, int32_t vendor, int32_t attribute,
                                   const uint8_t salt[2]);

  // A whole packet, Message-Authenticator computed with the secret when present. EBADMSG for a
  // decoded User-Password; EINVAL for a value over 253 octets (247 under a vendor) or a packet
  // over 4096.
  [[nodiscard]] int encode(const std::string* secret, std::vector<uint8_t>* out) const;
  // encode, then the Response Authenticator. EINVAL without a secret.
  [[nodiscard]] int encode_signed(const std::string& secret, std::vector<uint8_t>* out) const;

  // NAS-Identifier, else the dotted NAS-IP-Address. ENOENT with neither; EINVAL when
  // NAS-IP-Address is not 4 octets.
  [[nodiscard]] int nas_name(std::string* out) const;
  // The same, throwing the code as an int.
  std::string nas_name() const;

  // The console trace, one buffer written and flushed once.
  void dump(std::ostream& out) const;

  // The Length octets parse was given: what the request checks run over.
  const std::vector<uint8_t>& raw() const { return raw_; }

  uint8_t code = 0;
  uint8_t identifier = 0;
  uint16_t length = 0;
  uint8_t authenticator[16] = {};
  bool password_hidden = true;

 private:
  std::map<Key, Chain> attrs_;
  std::vector<uint8_t> raw_;
  radius::DecodeFailure failure_ = radius::DecodeFailure::kNone;
};

namespace radius {
// Over the raw datagram of a parsed request: an Accounting-Request's RFC 2866 Request
// Authenticator; any request's Message-Authenticator when present (RFC 3579 3.2), and an
// EAP-Message without one.
RequestCheck check_request(const RadiusPacket& request, const std::string& secret);
}  // namespace radius
