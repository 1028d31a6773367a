#pragma once
// One EAP packet (RFC 3748) as carried in EAP-Message: code, identifier, Length (2 octets,
// network order) and, for Request and Response, a type octet and its data. Parsing stays
// inside the given octets; what follows Length is ignored.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace radius {

constexpr uint8_t kEapRequest = 1;
constexpr uint8_t kEapResponse = 2;
constexpr uint8_t kEapSuccess = 3;
constexpr uint8_t kEapFailure = 4;

constexpr uint8_t kEapTypeIdentity = 1;
constexpr uint8_t kEapTypeNak = 3;
constexpr uint8_t kEapTypeMd5Challenge = 4;

constexpr size_t kEapHeaderSize = 4;

struct EapPacket {
  uint8_t code = 0;
  uint8_t identifier = 0;
  uint8_t type = 0;           // Request and Response only
  std::vector<uint8_t> data;  // the type data

  bool has_type() const { return code == kEapRequest || code == kEapResponse; }

  // 0; EINVAL for fewer than 4 octets, a Length below 4 (below 5 for a Request or Response) or
  // past the octets given.
  [[nodiscard]] int parse(const uint8_t* octets, size_t size);
  // The packet with its Length. EINVAL when it would not fit the 16-bit Length.
  [[nodiscard]] int encode(std::vector<uint8_t>* out) const;
};

}  // namespace radius
