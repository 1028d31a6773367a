/*
 * Converts one EAP packet between octets and its fields. parse assigns fields only once the
 * lengths have passed, so a refused packet keeps its old contents, and encode asks has_type
 * whether the type octet and data are written.
 */
#include "radius_server/codec/EapPacket.h"

#include <algorithm>
#include <cerrno>

#include "radius_server/codec/RadiusWire.h"

namespace radius {

int EapPacket::parse(const uint8_t* octets, size_t size) {
  if (size < kEapHeaderSize) return EINVAL;
  const size_t length = get16(octets + 2);
  const uint8_t c = octets[0];
  const bool typed = c == kEapRequest || c == kEapResponse;
  // This bound keeps the later reads inside the buffer. A Request needs its type octet, so Length
  // 5 passes with empty data.
  if (length < kEapHeaderSize + (typed ? 1 : 0) || length > size) return EINVAL;
  code = c;
  identifier = octets[1];
  type = typed ? octets[kEapHeaderSize] : 0;
  if (typed)
    data.assign(octets + kEapHeaderSize + 1, octets + length);
  else
    data.clear();
  return 0;
}

int EapPacket::encode(std::vector<uint8_t>* out) const {
  const bool typed = has_type();
  const size_t length = kEapHeaderSize + (typed ? 1 + data.size() : 0);
  if (length > 0xFFFF) return EINVAL;
  out->assign(length, 0);
  (*out)[0] = code;
  (*out)[1] = identifier;
  put16(out->data() + 2, static_cast<uint16_t>(length));
  if (typed) {
    (*out)[kEapHeaderSize] = type;
    if (!data.empty()) std::copy(data.begin(), data.end(), out->begin() + kEapHeaderSize + 1);
  }
  return 0;
}

}  // namespace radius
