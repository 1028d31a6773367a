#pragma once
// A LUMO packet in memory: the header fields, the attributes by code (at most one each) and
// the ordered data items (attribute 5), with a read cursor over the items. parse and the
// readers stay inside the bytes they are given: no socket, no lock, no log. The wire format
// is LumoWire.h beside it; the library is obx5_lumo_packet.
// Not thread-safe: one owner at a time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "lumo/packet/LumoWire.h"

namespace lumo {

// Why LumoPacket::parse refused a packet.
enum class ParseError : uint8_t {
  kNone,        // parsed
  kShort,       // fewer bytes than a header
  kLength,      // the header's length below a header's or beyond the bytes given
  kTooLong,     // the header's length beyond kMaxPacket (the first attribute's span too long)
  kAttrShort,   // fewer bytes left than an attribute header
  kAttrLength,  // an attribute's length below its header's or beyond the packet
};
// The one table of texts, "" for a value outside the enum.
const char* parse_error_text(ParseError e);

}  // namespace lumo

// One attribute: code, length with its 4-byte header, and length - 4 bytes of data.
struct LumoAttr {
  uint8_t code = 0;
  uint16_t length = lumo::kAttrHeaderSize;
  std::vector<uint8_t> data;

  // One attribute from in[0, remaining). EINVAL when remaining is 3 or less or above
  // kMaxAttrBytes, or the length is below 4 or beyond remaining; *this is then unchanged.
  [[nodiscard]] int parse(const uint8_t* in, size_t remaining);
  // Writes the length bytes of the attribute at out; returns length.
  size_t encode(uint8_t* out) const;
};

class LumoPacket {
 public:
  // Reading. 0, ENOENT when absent (or no item is left), EINVAL when an int is not 4 bytes or
  // a buffer is missing or too small (*size then holds the length needed). next_* advance
  // the cursor only on success.
  [[nodiscard]] int attr_int(uint8_t code, int32_t* value) const;
  [[nodiscard]] int attr_data(uint8_t code, void* buffer, size_t* size) const;
  [[nodiscard]] int next_int(int32_t* value);
  [[nodiscard]] int next_data(void* buffer, size_t* size);
  // Code 5 reads the next data item, any other code the attribute.
  [[nodiscard]] int get_int(uint8_t code, int32_t* value);
  [[nodiscard]] int get_data(uint8_t code, void* buffer, size_t* size);

  // The attribute of a code (never 5), or null.
  const LumoAttr* attr(uint8_t code) const;
  // The item at the cursor (next_item advances past it); null when every item has been read.
  const LumoAttr* peek_item() const { return cursor_ < items_.size() ? &items_[cursor_] : nullptr; }
  const LumoAttr* next_item();
  const std::vector<LumoAttr>& items() const { return items_; }
  bool items_left() const { return cursor_ < items_.size(); }

  // Writing. new_attr throws ENOMEM as an int without memory; set_attr and set_attr_int
  // throw EINVAL when the code is already present (or is 5, or the data would not fit a
  // 16-bit length); push_* throw ENOMEM or EINVAL likewise. put_* catch those and return them.
  static LumoAttr new_attr(uint8_t code, const void* data, size_t size);
  void set_attr(uint8_t code, const void* data, size_t size);
  void set_attr_int(uint8_t code, int32_t value);
  void push_data(const void* data, size_t size);
  void push_int(int32_t value);
  [[nodiscard]] int put_data(uint8_t code, const void* data, size_t size);
  [[nodiscard]] int put_int(uint8_t code, int32_t value);
  // Drops every attribute and item; code 0, cursor at the end.
  void clear();

  uint8_t code() const { return code_; }
  void set_code(uint8_t code) { code_ = code; }
  uint8_t version() const { return version_; }
  // The length field of the last parsed header.
  uint16_t header_length() const { return header_length_; }

  // Encoding: 4 + every attribute + every item. The header carries it in 16 bits, so a
  // packet longer than kBufferSize cannot be serialized.
  size_t length() const;
  // Code, 0x23, big-endian length() at out; returns 4.
  size_t write_header(uint8_t* out) const;
  // Header, attributes in ascending code, then the items in order. 0 and *written =
  // length(); ENOMEM when length() exceeds size or kBufferSize (nothing usable written).
  [[nodiscard]] int serialize(uint8_t* out, size_t size, size_t* written) const;
  std::vector<uint8_t> encode() const;

  // Decoding. parse_header takes code, version and length from 4 bytes. parse clears the
  // packet and reads one packet from in[0, size): 0 when every byte of the header's length
  // parsed; EBADMSG when size is below 4, the length is below 4, beyond size or beyond
  // kMaxPacket, or an attribute is bad (parsing stops there, keeping what came before);
  // parse_error() then says which. The version is the caller's to check. A repeated
  // attribute code keeps its first occurrence.
  void parse_header(const uint8_t* in);
  [[nodiscard]] int parse(const uint8_t* in, size_t size);
  // Why the last parse failed; kNone after a success or a clear.
  lumo::ParseError parse_error() const { return parse_error_; }

 private:
  std::map<uint8_t, LumoAttr> attrs_;
  std::vector<LumoAttr> items_;
  size_t cursor_ = 0;  // index into items_; items_.size() when all are read
  uint8_t code_ = 0;
  uint8_t version_ = 0;
  uint16_t header_length_ = 0;
  lumo::ParseError parse_error_ = lumo::ParseError::kNone;
};
