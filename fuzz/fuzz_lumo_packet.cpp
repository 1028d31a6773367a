// Any bytes as a LUMO packet: the parser stays inside them, names a reason for each refusal,
// and a packet it takes encodes to a canonical form that parses back to the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumo/packet/LumoPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LumoPacket p;
  const int rc = p.parse(data, size);
  if (rc != 0) {
    if (rc != EBADMSG || p.parse_error() == lumo::ParseError::kNone) abort();
    if (*lumo::parse_error_text(p.parse_error()) == '\0') abort();
    return 0;
  }
  if (p.parse_error() != lumo::ParseError::kNone) abort();
  if (p.header_length() < lumo::kHeaderSize || p.header_length() > size) abort();
  if (p.length() > p.header_length()) abort();  // repeats are dropped, nothing is added
  const std::vector<uint8_t> once = p.encode();
  if (once.size() != p.length()) abort();
  LumoPacket q;
  if (q.parse(once.data(), once.size()) != 0) abort();
  if (q.encode() != once) abort();
  if (q.items().size() != p.items().size()) abort();
  int32_t v;
  while (p.items_left()) {
    if (p.next_int(&v) != 0 && !p.next_item()) abort();
  }
  return 0;
}
