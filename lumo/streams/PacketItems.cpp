/*
 * Packs items into session-data packets in memory and reads them back. The put calls end in
 * put_item, which gathers items in one pending packet until the next would not fit or flush is
 * called; only flush moves them to bytes_, so pending items are not seen there. The reader walks
 * its bytes with at_, parses one packet at a time into in_ and hands out the items in order.
 */
#include "lumo/streams/PacketItems.h"

#include <bit>
#include <cerrno>

namespace lumo {

void PacketItemWriter::put_item(const void* data, size_t size) {
  if (size > kMaxItem) throw int{EINVAL};
  // length_ tallies the header and the items so far: a put_int adds kAttrHeaderSize + 4. Flushing
  // before the push keeps an item whole within one packet.
  if (pending_ && length_ + kAttrHeaderSize + size > kMaxPacket) flush();
  if (!pending_) {
    out_.clear();
    out_.set_code(kSessionData);
    length_ = kHeaderSize;
    pending_ = true;
  }
  out_.push_data(data, size);
  length_ += kAttrHeaderSize + size;
}

void PacketItemWriter::put_int(int32_t value) {
  uint8_t b[4];
  put32(b, static_cast<uint32_t>(value));
  put_item(b, sizeof b);
}

void PacketItemWriter::put_int64(int64_t value) {
  uint8_t b[8];
  put64(b, static_cast<uint64_t>(value));
  put_item(b, sizeof b);
}

void PacketItemWriter::put_double(double value) { put_int64(std::bit_cast<int64_t>(value)); }

void PacketItemWriter::put_byte(uint8_t value) { put_item(&value, 1); }

void PacketItemWriter::put_string(std::string_view text) { put_item(text.data(), text.size()); }

int PacketItemWriter::flush() {
  if (!pending_) return 0;
  // Cleared before the size check, so a packet refused with ENOMEM is dropped and the next put
  // starts a new one.
  pending_ = false;
  const std::vector<uint8_t> packet = out_.encode();
  out_.clear();
  if (packet.size() > kBufferSize) return ENOMEM;
  bytes_.insert(bytes_.end(), packet.begin(), packet.end());
  return 0;
}

// As LumoConn::next_item: the next packet is taken only once the items of this one are read.
const LumoAttr& PacketItemReader::next_item() {
  if (!in_.items_left()) {
    in_.clear();
    const size_t left = bytes_.size() - at_;
    const uint8_t* p = bytes_.data() + at_;
    // A packet cut off, or one that does not parse, is a failed receive.
    if (left < kHeaderSize) throw int{EINVAL};
    const size_t len = get16(p + 2);
    if (len < kHeaderSize || len > left) throw int{EINVAL};
    // at_ passes the packet before it is parsed, so a bad one is not parsed a second time.
    at_ += len;
    if (in_.parse(p, len) != 0) throw int{EINVAL};
    if (in_.code() != kSessionData) throw int{EBADMSG};
  }
  const LumoAttr* a = in_.peek_item();
  if (!a) throw int{ENOENT};
  return *a;
}

int32_t PacketItemReader::get_int() {
  const LumoAttr& a = next_item();
  // The item is consumed only once its size fits; after EINVAL it is still the current one.
  if (a.data.size() != 4) throw int{EINVAL};
  const auto v = static_cast<int32_t>(get32(a.data.data()));
  in_.next_item();
  return v;
}

std::string PacketItemReader::get_string() {
  const LumoAttr& a = next_item();
  std::string text(a.data.begin(), a.data.end());
  // The reference points into in_, so the bytes are copied before this step.
  in_.next_item();
  return text;
}

const LumoAttr* PacketItemReader::next_item(int* error) {
  *error = 0;
  try {
    return &next_item();
  } catch (int e) {
    *error = e;
  }
  return nullptr;
}

int PacketItemReader::get_int64(int64_t* value) {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) return rc;
  if (a->data.size() != 8) return EINVAL;
  *value = static_cast<int64_t>(get64(a->data.data()));
  in_.next_item();
  return 0;
}

int PacketItemReader::get_double(double* value) {
  int64_t bits = 0;
  const int rc = get_int64(&bits);
  // On an error the caller's value keeps what it held.
  if (rc == 0) *value = std::bit_cast<double>(bits);
  return rc;
}

int PacketItemReader::get_byte(uint8_t* value) {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) return rc;
  if (a->data.size() != 1) return EINVAL;
  *value = a->data[0];
  in_.next_item();
  return 0;
}

int PacketItemReader::get_vector(std::vector<uint8_t>* bytes) {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) return rc;
  *bytes = a->data;
  in_.next_item();
  return 0;
}

}  // namespace lumo
