/*
 * Parses RADIUS datagrams into an ordered attribute map, edits and encodes that map, and checks
 * the integrity of received requests. parse fills both the map and a raw copy of the datagram; the
 * getters, editors and encoders work on the map, while check_request hashes the raw copy, which
 * later edits do not touch. For a signed reply the authenticator field must hold the request's
 * value when encode_signed runs: encode computes the Message-Authenticator over it, and only then
 * does the Response Authenticator replace it in the output.
 */
#include "radius_server/codec/RadiusPacket.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusWire.h"

using namespace radius;

const char* radius::decode_failure_text(DecodeFailure f) {
  switch (f) {
    case DecodeFailure::kNone: return "parsed";
    case DecodeFailure::kSize: return "datagram below 20 or above 4096 octets";
    case DecodeFailure::kShort: return "datagram shorter than its Length";
    case DecodeFailure::kLength: return "Length below 20";
    case DecodeFailure::kAttrLength: return "attribute length below its header";
    case DecodeFailure::kAttrOverrun: return "attribute past Length";
  }
  return "";
}

const char* radius::request_check_text(RequestCheck c) {
  switch (c) {
    case RequestCheck::kOk: return "";
    case RequestCheck::kBadRequestAuthenticator: return "Invalid Request Authenticator";
    case RequestCheck::kBadMessageAuthenticator: return "Invalid Message-Authenticator";
    case RequestCheck::kEapWithoutMessageAuthenticator: return "EAP-Message without Message-Authenticator";
  }
  return "";
}

namespace {

// The vendor must be 0 as well: a vendor's own attribute with the same number is ordinary data and
// is encoded like any other.
bool is_message_authenticator(const RadiusPacket::Key& k) {
  return k.first == kVendorNone && k.second == kMessageAuthenticator;
}

}  // namespace

int RadiusPacket::parse(const uint8_t* data, size_t size) {
  if (size < kHeaderSize || size > kMaxPacket) {
    failure_ = DecodeFailure::kSize;
    return EINVAL;
  }
  const uint16_t len = get16(data + kOffLength);
  // Octets beyond Length are accepted and ignored, so a 30-octet datagram with Length 20 parses as
  // a bare header.
  if (size < len) {
    failure_ = DecodeFailure::kShort;
    return EINVAL;
  }
  // A Length below the header would leave the checks no authenticator to read.
  if (len < kHeaderSize) {
    failure_ = DecodeFailure::kLength;
    return EINVAL;
  }
  try {
    // Built aside and swapped in, so a refused datagram leaves the packet as it was.
    std::map<Key, Chain> attrs;
    for (size_t off = kHeaderSize; off < len;) {
      // Both header octets must lie inside Length before the attribute's own length is read.
      if (len - off < kAttrHeaderSize) {
        failure_ = DecodeFailure::kAttrOverrun;
        return EINVAL;
      }
      const uint8_t type = data[off];
      const size_t alen = data[off + 1];
      // This minimum also guarantees progress: a length of 0 would leave off unchanged and loop
      // forever. For a Vendor-Specific it ensures that the vendor id and the sub-attribute's two
      // octets can be read.
      if (alen < (type == kVendorSpecific ? kVsaHeaderSize : kAttrHeaderSize)) {
        failure_ = DecodeFailure::kAttrLength;
        return EINVAL;
      }
      if (alen > len - off) {
        failure_ = DecodeFailure::kAttrOverrun;
        return EINVAL;
      }
      Key key{kVendorNone, type};
      const uint8_t* value = data + off + kAttrHeaderSize;
      size_t vlen = alen - kAttrHeaderSize;
      if (type == kVendorSpecific) {
        // An id with its top bit set becomes a negative key; encode casts it back, so the same
        // four octets go out again.
        const auto vendor = static_cast<int32_t>(get32(value));
        // Vendor id 0 is reserved; read as a vendor it would share the standard keys (a
        // "User-Password" or "Message-Authenticator" inside a VSA), so it stays whole.
        if (vendor != kVendorNone) {
          // One sub-attribute: its own length octet is not trusted, the value runs to the end.
          key = {vendor, value[4]};
          value += kVsaHeaderSize - kAttrHeaderSize;
          // A Vendor-Specific of length 14 holds 6 octets of value: 14 less 2 for the header, 4
          // for the vendor id and 2 for the sub-attribute's type and length.
          vlen = alen - kVsaHeaderSize;
        }
      }
      // At most one NUL is dropped, and only from the map. The raw copy keeps it, as the digests
      // need the octets that were sent.
      if (vlen > 0 && value[vlen - 1] == 0 && drops_trailing_nul(key.first, key.second, vlen)) --vlen;
      attrs[key].emplace_back(value, value + vlen);
      off += alen;
    }
    // The last allocation comes before the swaps, which do not throw, so map and raw copy change
    // together or not at all.
    std::vector<uint8_t> raw(data, data + len);
    attrs_.swap(attrs);
    raw_.swap(raw);
  } catch (const std::bad_alloc&) {
    // failure() reads kNone after running out of memory too, so success has to be judged by the
    // return code.
    failure_ = DecodeFailure::kNone;
    return ENOMEM;
  }
  code = data[kOffCode];
  identifier = data[kOffIdentifier];
  length = len;
  std::memcpy(authenticator, data + kOffAuthenticator, kAuthenticatorSize);
  // The new datagram's password is still hidden, even if this object held a decoded one before.
  password_hidden = true;
  failure_ = DecodeFailure::kNone;
  return 0;
}

bool RadiusPacket::has(int32_t vendor, int32_t attribute) const { return attrs_.count({vendor, attribute}) != 0; }

const RadiusPacket::Chain* RadiusPacket::values(int32_t vendor, int32_t attribute) const {
  const auto it = attrs_.find({vendor, attribute});
  // The pointer refers into the map, so erasing the key, clearing the attributes or parsing again
  // invalidates it, and adding a value to the same key may move the chain's elements.
  return it == attrs_.end() ? nullptr : &it->second;
}

int RadiusPacket::get_int(int32_t vendor, int32_t attribute, uint32_t* value) const {
  const Chain* c = values(vendor, attribute);
  if (!c) return ENOENT;
  // The getters look at the first value only and take front() unchecked, which relies on a key in
  // the map having at least one value. parse and add_bytes append one as they create a key.
  if (c->front().size() != 4) return EINVAL;
  *value = get32(c->front().data());
  return 0;
}

int RadiusPacket::get_bytes(int32_t vendor, int32_t attribute, std::vector<uint8_t>* out) const {
  const Chain* c = values(vendor, attribute);
  if (!c) return ENOENT;
  try {
    *out = c->front();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

std::string RadiusPacket::get_text(int32_t vendor, int32_t attribute) const {
  const Chain* c = values(vendor, attribute);
  if (!c) return {};
  const std::vector<uint8_t>& v = c->front();
  if (v.empty()) return {};
  const auto* p = reinterpret_cast<const char*>(v.data());
  // Only the first "=" splits, so "a=b=c" gives "b=c" and "a=" gives an empty string, which looks
  // the same as an absent attribute.
  const void* eq = std::memchr(p, '=', v.size());
  if (!eq) return std::string(p, v.size());
  const auto* from = static_cast<const char*>(eq) + 1;
  return std::string(from, p + v.size());
}

void RadiusPacket::add_int(int32_t vendor, int32_t attribute, uint32_t value) {
  uint8_t b[4];
  put32(b, value);
  add_bytes(vendor, attribute, b, sizeof b);
}

void RadiusPacket::add_bytes(int32_t vendor, int32_t attribute, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Appends to an existing chain rather than replacing it; call erase first to replace a value.
  // Sizes are not checked here but in encode.
  attrs_[{vendor, attribute}].emplace_back(p, p + size);
}

void RadiusPacket::add_text(int32_t vendor, int32_t attribute, const std::string& text) {
  add_bytes(vendor, attribute, text.data(), text.size());
}

void RadiusPacket::add_cstring(int32_t attribute, const std::string& text) {
  // The NUL counts towards the value limit, so a 252-octet text is the longest that encode
  // accepts.
  add_bytes(kVendorNone, attribute, text.c_str(), text.size() + 1);
}

// Removes the key's whole chain, not just its first value.
void RadiusPacket::erase(int32_t vendor, int32_t attribute) { attrs_.erase({vendor, attribute}); }

void RadiusPacket::export_attrs(std::vector<RadiusAttr>* out) const {
  // Appends, so anything already in the caller's vector stays in front.
  for (const auto& [key, chain] : attrs_)
    for (const std::vector<uint8_t>& v : chain) out->push_back(RadiusAttr{key.first, key.second, v});
}

int RadiusPacket::decode_password(const std::string& secret, int32_t vendor, int32_t attribute) {
  if (secret.empty()) return EINVAL;
  const auto it = attrs_.find({vendor, attribute});
  if (it == attrs_.end()) return ENOENT;
  std::vector<uint8_t> plain;
  // Uses the authenticator field, which must still be the one the password was hidden with. Only
  // the first value of the chain is decoded.
  if (int rc = unhide_password(secret, authenticator, it->second.front(), &plain)) return rc;
  // The plain text replaces the hidden value, so a second call would treat it as cipher text.
  it->second.front() = std::move(plain);
  if (vendor == kVendorNone && attribute == kUserPassword) password_hidden = false;
  return 0;
}

int RadiusPacket::encrypt_salted(const std::string& secret, int32_t vendor, int32_t attribute,
                                 const uint8_t salt[2]) {
  if (secret.empty()) return EINVAL;
  const auto it = attrs_.find({vendor, attribute});
  if (it == attrs_.end()) return ENOENT;
  std::vector<uint8_t> cipher;
  // The field must hold the request's authenticator here. The result is longer than the key: 16
  // octets become 34. A value above 239 octets encrypts to 258, which encode then refuses.
  if (int rc = salt_encrypt(secret, authenticator, salt, it->second.front(), &cipher)) return rc;
  it->second.front() = std::move(cipher);
  return 0;
}

int RadiusPacket::encode(const std::string* secret, std::vector<uint8_t>* out) const {
  // Keeps a decoded User-Password from being sent in the clear. Erasing the attribute makes the
  // packet encodable again.
  if (!password_hidden && has(kVendorNone, kUserPassword)) return EBADMSG;
  // This pass computes the exact size and the second one writes without further bounds checks, so
  // both must count each attribute the same way.
  size_t size = kHeaderSize;
  for (const auto& [key, chain] : attrs_) {
    if (key.second < 0 || key.second > 255) return EINVAL;  // the type octet would wrap
    if (is_message_authenticator(key)) {
      size += kAttrHeaderSize + kMessageAuthenticatorSize;  // one, whatever the chain holds
      continue;
    }
    const bool vsa = key.first != kVendorNone;
    for (const std::vector<uint8_t>& v : chain) {
      if (v.size() > (vsa ? kMaxVendorValue : kMaxValue)) return EINVAL;
      size += v.size() + (vsa ? kVsaHeaderSize : kAttrHeaderSize);
    }
  }
  if (size > kMaxPacket) return EINVAL;

  std::vector<uint8_t> b;
  try {
    b.resize(size);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  b[kOffCode] = code;
  b[kOffIdentifier] = identifier;
  put16(b.data() + kOffLength, static_cast<uint16_t>(size));
  std::memcpy(b.data() + kOffAuthenticator, authenticator, kAuthenticatorSize);
  size_t off = kHeaderSize;
  // Zero can stand for "no Message-Authenticator" because a real position is at least 22, past the
  // packet header and the attribute's own.
  size_t ma_at = 0;
  for (const auto& [key, chain] : attrs_) {
    if (is_message_authenticator(key)) {
      b[off] = static_cast<uint8_t>(kMessageAuthenticator);
      b[off + 1] = static_cast<uint8_t>(kAttrHeaderSize + kMessageAuthenticatorSize);
      ma_at = off + kAttrHeaderSize;  // left zero for the digest below
      off += kAttrHeaderSize + kMessageAuthenticatorSize;
      continue;
    }
    for (const std::vector<uint8_t>& v : chain) {
      uint8_t* a = b.data() + off;
      if (key.first == kVendorNone) {
        a[0] = static_cast<uint8_t>(key.second);
        a[1] = static_cast<uint8_t>(v.size() + kAttrHeaderSize);
        a += kAttrHeaderSize;
        off += v.size() + kAttrHeaderSize;
      } else {
        a[0] = static_cast<uint8_t>(kVendorSpecific);
        // The outer length covers everything and the inner one leaves out the outer header and
        // vendor id: a 6-octet value gives 14 here and 8 in a[7].
        a[1] = static_cast<uint8_t>(v.size() + kVsaHeaderSize);
        put32(a + 2, static_cast<uint32_t>(key.first));
        a[6] = static_cast<uint8_t>(key.second);
        a[7] = static_cast<uint8_t>(v.size() + kAttrHeaderSize);
        a += kVsaHeaderSize;
        off += v.size() + kVsaHeaderSize;
      }
      if (!v.empty()) std::memcpy(a, v.data(), v.size());
    }
  }
  // Over the packet with the authenticator it holds (a reply holds the request's), before
  // any Response Authenticator is written.
  if (ma_at) {
    const ByteSpan key = secret ? bytes_of(*secret) : ByteSpan{};
    // The digest is written into the buffer it covers, which works because the input is read in
    // full before the result is stored.
    if (int rc = hmac_md5(key, b, b.data() + ma_at)) return rc;
  }
  *out = std::move(b);
  return 0;
}

int RadiusPacket::encode_signed(const std::string& secret, std::vector<uint8_t>* out) const {
  if (secret.empty()) return EINVAL;
  std::vector<uint8_t> b;
  if (int rc = encode(&secret, &b)) return rc;
  // Hashes the finished packet, Message-Authenticator included, followed by the secret. Until this
  // call returns, the authenticator field in b still holds the value copied from the packet, as
  // the digest requires.
  if (int rc = md5({b, bytes_of(secret)}, b.data() + kOffAuthenticator)) return rc;
  *out = std::move(b);
  return 0;
}

int RadiusPacket::nas_name(std::string* out) const {
  // NAS-Identifier wins whenever it is present, even when it is empty.
  if (const Chain* id = values(kVendorNone, kNasIdentifier)) {
    out->assign(id->front().begin(), id->front().end());
    return 0;
  }
  const Chain* ip = values(kVendorNone, kNasIpAddress);
  if (!ip) return ENOENT;
  const std::vector<uint8_t>& v = ip->front();
  if (v.size() != 4) return EINVAL;
  *out = std::to_string(v[0]) + '.' + std::to_string(v[1]) + '.' + std::to_string(v[2]) + '.' + std::to_string(v[3]);
  return 0;
}

std::string RadiusPacket::nas_name() const {
  std::string name;
  // Callers must catch an int, not a std::exception.
  if (int rc = nas_name(&name)) throw rc;
  return name;
}

void RadiusPacket::dump(std::ostream& out) const {
  static const char kHex[] = "0123456789abcdef";
  std::string s = "RPacket:\nCode: " + std::to_string(code) + "; ID: " + std::to_string(identifier) + "\n";
  for (const auto& [key, chain] : attrs_) {
    for (size_t i = 0; i < chain.size(); ++i) {
      s += "<Vendor: ";
      s += std::to_string(key.first);
      if (i > 0) s += "(" + std::to_string(i - 1) + ")";  // further values count from 0
      s += "; Attr: ";
      s += std::to_string(key.second);
      s += ">[";
      s += std::to_string(chain[i].size());
      s += "]: ";
      for (uint8_t c : chain[i]) {
        // High digit first, so the octet 0x1f prints as "1f".
        s += kHex[c >> 4];
        s += kHex[c & 15];
      }
      s += '\n';
    }
  }
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
}

RequestCheck radius::check_request(const RadiusPacket& request, const std::string& secret) {
  const std::vector<uint8_t>& raw = request.raw();
  if (raw.size() < kHeaderSize) return RequestCheck::kBadRequestAuthenticator;  // never parsed
  const ByteSpan all(raw);
  const ByteSpan key = bytes_of(secret);
  static const uint8_t kZeros[kAuthenticatorSize] = {};
  const bool acct = raw[kOffCode] == kAccountingRequest;

  // RFC 2866 3: MD5(code + identifier + length + 16 zero octets + attributes + secret).
  if (acct) {
    uint8_t want[kMd5Size];
    // Hashes the four octets before the authenticator, zeros in its place, then the attributes
    // from offset 20 and the secret.
    if (md5({all.first(kOffAuthenticator), ByteSpan(kZeros), all.subspan(kHeaderSize), key}, want) != 0 ||
        std::memcmp(want, raw.data() + kOffAuthenticator, kMd5Size) != 0)
      return RequestCheck::kBadRequestAuthenticator;
  }

  // Where the Message-Authenticator sits in the datagram, to zero it there.
  size_t ma_at = 0;
  int ma_count = 0;
  bool ma_bad_length = false;
  // Walks the raw octets because the map keeps no positions. Steps use the outer length, so a type
  // octet inside a Vendor-Specific is not mistaken for a Message-Authenticator.
  for (size_t off = kHeaderSize; off + kAttrHeaderSize <= raw.size() && raw[off + 1] >= kAttrHeaderSize;
       off += raw[off + 1]) {
    if (raw[off] != kMessageAuthenticator) continue;
    ++ma_count;
    ma_at = off + kAttrHeaderSize;
    if (raw[off + 1] != kAttrHeaderSize + kMessageAuthenticatorSize) ma_bad_length = true;
  }
  if (ma_count == 0) {
    // This test reads the map, so it has to run before EAP-Message is erased from the request.
    if (request.has(kVendorNone, kEapMessage)) return RequestCheck::kEapWithoutMessageAuthenticator;
    // kOk does not imply that a digest was compared: a request other than Accounting-Request with
    // neither attribute also ends here.
    return RequestCheck::kOk;
  }
  // Must come before the memset below, which clears 16 octets at ma_at and would run past a
  // shorter attribute at the end of the packet. With several of them there is no single position
  // to zero.
  if (ma_count > 1 || ma_bad_length) return RequestCheck::kBadMessageAuthenticator;

  // HMAC-MD5 over the packet with the Message-Authenticator zeroed. A NAS computes an
  // Accounting-Request's before its Request Authenticator, so that field is zero here too.
  std::vector<uint8_t> copy(raw);
  std::memset(copy.data() + ma_at, 0, kMessageAuthenticatorSize);
  if (acct) std::memset(copy.data() + kOffAuthenticator, 0, kAuthenticatorSize);
  uint8_t want[kMd5Size];
  // Compares with raw, since the received value has been zeroed in copy. A failing HMAC counts as
  // a mismatch.
  if (hmac_md5(key, copy, want) != 0 || std::memcmp(want, raw.data() + ma_at, kMd5Size) != 0)
    return RequestCheck::kBadMessageAuthenticator;
  return RequestCheck::kOk;
}
