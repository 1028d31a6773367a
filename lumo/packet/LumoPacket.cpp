/*
 * Turns packet bytes into a map of attributes plus an ordered item list, and back again. parse
 * clears the object, reads the header and lets LumoAttr::parse take one attribute at a time,
 * sending code 5 to items_ and other codes to attrs_; serialize writes the map first, then the
 * items. The int and buffer readers return errno values, while the set_ and push_ writers throw an
 * int that the put_ wrappers turn into a return value. The item readers share cursor_, which clear
 * resets.
 */
#include "lumo/packet/LumoPacket.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

using namespace lumo;

const char* lumo::parse_error_text(ParseError e) {
  static const char* const kText[] = {"ok",
                                      "shorter than a header",
                                      "length below a header or beyond the bytes",
                                      "longer than the largest packet",
                                      "attribute header cut short",
                                      "attribute length below its header or beyond the packet"};
  // The enum's value is the index, so the texts must stay in the order of ParseError.
  const size_t i = static_cast<size_t>(e);
  return i < std::size(kText) ? kText[i] : "";
}

namespace {

// What LumoAttr::parse refuses, and why.
ParseError attr_fault(const uint8_t* in, size_t remaining) {
  // This test comes first so that an overlong packet is reported at its first attribute: a header
  // length of 0x8005 leaves 0x8001 bytes here, one over the limit. Later attributes have less left
  // and cannot trip it.
  if (remaining > kMaxAttrBytes) return ParseError::kTooLong;
  if (remaining < kAttrHeaderSize) return ParseError::kAttrShort;
  const uint16_t len = get16(in + 2);
  // A length of 0 would keep the loop in LumoPacket::parse at the same offset for good, and 1 to 3
  // would put the start of the data past its end.
  if (len < kAttrHeaderSize || len > remaining) return ParseError::kAttrLength;
  return ParseError::kNone;
}

}  // namespace

int LumoAttr::parse(const uint8_t* in, size_t remaining) {
  if (attr_fault(in, remaining) != ParseError::kNone) return EINVAL;
  const uint16_t len = get16(in + 2);
  code = in[0];
  length = len;
  data.assign(in + kAttrHeaderSize, in + len);
  return 0;
}

size_t LumoAttr::encode(uint8_t* out) const {
  out[0] = code;
  // parse does not look at this byte, so a packet that came with another value is accepted and
  // encodes again with 0.
  out[1] = 0;
  put16(out + 2, length);
  if (!data.empty()) std::memcpy(out + kAttrHeaderSize, data.data(), data.size());
  return length;
}

namespace {

// Copies an attribute's data under the size rules of attr_data and next_data.
int copy_out(const LumoAttr& a, void* buffer, size_t* size) {
  // The room is saved before *size is overwritten, so a refused call still reports the need: 4
  // bytes of room for 16 of data gives EINVAL and 16. A null buffer is refused even for empty
  // data.
  const size_t have = *size;
  *size = a.data.size();
  if (!buffer || have < a.data.size()) return EINVAL;
  if (!a.data.empty()) std::memcpy(buffer, a.data.data(), a.data.size());
  return 0;
}

int int_of(const LumoAttr& a, int32_t* value) {
  if (a.data.size() != 4) return EINVAL;
  *value = static_cast<int32_t>(get32(a.data.data()));
  return 0;
}

}  // namespace

const LumoAttr* LumoPacket::attr(uint8_t code) const {
  const auto it = attrs_.find(code);
  return it == attrs_.end() ? nullptr : &it->second;
}

int LumoPacket::attr_int(uint8_t code, int32_t* value) const {
  const LumoAttr* a = attr(code);
  return a ? int_of(*a, value) : ENOENT;
}

int LumoPacket::attr_data(uint8_t code, void* buffer, size_t* size) const {
  const LumoAttr* a = attr(code);
  return a ? copy_out(*a, buffer, size) : ENOENT;
}

// The pointer goes into items_, so a later push_data, clear or parse can invalidate it.
const LumoAttr* LumoPacket::next_item() { return cursor_ < items_.size() ? &items_[cursor_++] : nullptr; }

int LumoPacket::next_int(int32_t* value) {
  if (cursor_ >= items_.size()) return ENOENT;
  const int rc = int_of(items_[cursor_], value);
  if (rc == 0) ++cursor_;
  return rc;
}

int LumoPacket::next_data(void* buffer, size_t* size) {
  if (cursor_ >= items_.size()) return ENOENT;
  const int rc = copy_out(items_[cursor_], buffer, size);
  if (rc == 0) ++cursor_;
  return rc;
}

int LumoPacket::get_int(uint8_t code, int32_t* value) {
  return code == kAttrData ? next_int(value) : attr_int(code, value);
}

int LumoPacket::get_data(uint8_t code, void* buffer, size_t* size) {
  return code == kAttrData ? next_data(buffer, size) : attr_data(code, buffer, size);
}

LumoAttr LumoPacket::new_attr(uint8_t code, const void* data, size_t size) {
  // The length field has 16 bits; a longer attribute would encode as garbage.
  if (size > 0xFFFF - kAttrHeaderSize) throw int{EINVAL};
  try {
    LumoAttr a;
    a.code = code;
    a.length = static_cast<uint16_t>(size + kAttrHeaderSize);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // With size 0 the pointer is not used, so null data makes an empty attribute.
    if (size) a.data.assign(p, p + size);
    return a;
  } catch (const std::bad_alloc&) {
    throw int{ENOMEM};
  }
}

void LumoPacket::set_attr(uint8_t code, const void* data, size_t size) {
  // Code 5 is refused because its place is items_; in the map it would lose its order and could
  // occur only once.
  if (code == kAttrData || attrs_.count(code)) throw int{EINVAL};
  LumoAttr a = new_attr(code, data, size);
  try {
    attrs_.emplace(code, std::move(a));
  } catch (const std::bad_alloc&) {
    throw int{ENOMEM};
  }
}

void LumoPacket::set_attr_int(uint8_t code, int32_t value) {
  uint8_t b[4];
  put32(b, static_cast<uint32_t>(value));
  set_attr(code, b, sizeof b);
}

void LumoPacket::push_data(const void* data, size_t size) {
  LumoAttr a = new_attr(kAttrData, data, size);
  try {
    items_.push_back(std::move(a));
  } catch (const std::bad_alloc&) {
    throw int{ENOMEM};
  }
}

void LumoPacket::push_int(int32_t value) {
  uint8_t b[4];
  put32(b, static_cast<uint32_t>(value));
  push_data(b, sizeof b);
}

int LumoPacket::put_data(uint8_t code, const void* data, size_t size) {
  try {
    if (code == kAttrData)
      push_data(data, size);
    else
      set_attr(code, data, size);
  } catch (int e) {
    return e;
  }
  return 0;
}

int LumoPacket::put_int(uint8_t code, int32_t value) {
  uint8_t b[4];
  put32(b, static_cast<uint32_t>(value));
  return put_data(code, b, sizeof b);
}

void LumoPacket::clear() {
  attrs_.clear();
  items_.clear();
  cursor_ = 0;
  code_ = 0;
  version_ = 0;
  header_length_ = 0;
  parse_error_ = ParseError::kNone;
}

// Summed as size_t, so a total past 0xFFFF keeps its full value and serialize can refuse it before
// write_header cuts it to 16 bits.
size_t LumoPacket::length() const {
  size_t n = kHeaderSize;
  for (const auto& [code, a] : attrs_) n += a.length;
  for (const LumoAttr& a : items_) n += a.length;
  return n;
}

size_t LumoPacket::write_header(uint8_t* out) const {
  out[0] = code_;
  out[1] = kVersion;
  put16(out + 2, static_cast<uint16_t>(length()));
  return kHeaderSize;
}

int LumoPacket::serialize(uint8_t* out, size_t size, size_t* written) const {
  const size_t len = length();
  if (len > size || len > kBufferSize) return ENOMEM;
  size_t at = write_header(out);
  for (const auto& [code, a] : attrs_) at += a.encode(out + at);  // the map is in ascending code
  for (const LumoAttr& a : items_) at += a.encode(out + at);
  *written = at;
  return 0;
}

// An empty vector means the packet exceeds kBufferSize; one that fits has at least its 4 header
// bytes.
std::vector<uint8_t> LumoPacket::encode() const {
  std::vector<uint8_t> out(length());
  size_t written = 0;
  if (serialize(out.data(), out.size(), &written) != 0) return {};
  return out;
}

void LumoPacket::parse_header(const uint8_t* in) {
  code_ = in[0];
  version_ = in[1];
  header_length_ = get16(in + 2);
}

int LumoPacket::parse(const uint8_t* in, size_t size) {
  clear();
  const auto refuse = [this](ParseError why) {
    parse_error_ = why;
    return EBADMSG;
  };
  if (size < kHeaderSize) return refuse(ParseError::kShort);
  parse_header(in);
  // A length below the header itself would make the attribute span negative.
  if (header_length_ < kHeaderSize || header_length_ > size) return refuse(ParseError::kLength);
  size_t at = kHeaderSize;
  // In a 14-byte packet with two 5-byte attributes, at goes 4, 9, 14 and the loop ends. Bytes of
  // in beyond header_length_ are left unread.
  while (at < header_length_) {
    LumoAttr a;
    // LumoAttr::parse returns only EINVAL, so attr_fault runs again on the same bytes to get the
    // reason.
    if (a.parse(in + at, header_length_ - at) != 0) return refuse(attr_fault(in + at, header_length_ - at));
    at += a.length;
    if (a.code == kAttrData)
      items_.push_back(std::move(a));
    else
      attrs_.emplace(a.code, std::move(a));  // a repeated code keeps the first
  }
  return 0;
}
