/*
 * Converts NetFlow v5 datagrams to flow records and back. Both directions walk the same field list
 * in each_field, the decoder with get and the encoder with put, and the field's type decides how
 * many bytes are moved. A reader calls decode_header first and then decode_record for each index
 * below complete.
 */
#include "core/engine/netflow/v5/NetflowV5.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace nfv5 {

namespace {

// The width comes from the field's type, so each_field needs to pass no size.
template <class T>
T get(const uint8_t* p) {
  if constexpr (sizeof(T) == 1)
    return p[0];
  else if constexpr (sizeof(T) == 2)
    return get16(p);
  else
    return get32(p);
}
// Overloads chosen by the field's type, the counterpart of get.
void put(uint8_t* p, uint8_t v) { p[0] = v; }
void put(uint8_t* p, uint16_t v) { put16(p, v); }
void put(uint8_t* p, uint32_t v) { put32(p, v); }

// Every wire field but nexthop (kept in network order, copied as bytes), listed once for
// both directions so the decoder and the encoder cannot disagree on an offset.
template <class Rec, class Field>
void each_field(Rec& r, Field f) {
  f(kOffSrcaddr, r.srcaddr);
  f(kOffDstaddr, r.dstaddr);
  f(kOffInput, r.input);
  f(kOffOutput, r.output);
  f(kOffPkts, r.dPkts);
  f(kOffOctets, r.dOctets);
  f(kOffFirst, r.First);
  f(kOffLast, r.Last);
  f(kOffSrcport, r.srcport);
  f(kOffDstport, r.dstport);
  f(kOffPad1, r.pad1);
  f(kOffTcpFlags, r.tcp_flags);
  f(kOffProt, r.prot);
  f(kOffTos, r.tos);
  f(kOffSrcAs, r.src_as);
  f(kOffDstAs, r.dst_as);
  f(kOffSrcMask, r.src_mask);
  f(kOffDstMask, r.dst_mask);
  f(kOffPad2, r.pad2);
}

}  // namespace

const char* decode_error_text(DecodeError e) {
  static const char* const kText[] = {"ok", "shorter than a header", "not version 5"};
  const size_t i = static_cast<size_t>(e);
  // The bound check lets any cast value in without reading past the table.
  return i < std::size(kText) ? kText[i] : "";
}

Header decode_header(const uint8_t* data, size_t len) {
  Header h;
  // h.error starts as kShort, so this return needs to set nothing.
  if (!data || len < kHeaderSize) return h;
  if (get16(data + kOffVersion) != kVersion) {
    h.error = DecodeError::kVersion;
    return h;
  }
  h.error = DecodeError::kNone;
  h.valid = true;
  h.announced = get16(data + kOffCount);
  // A router may announce 30 records in a datagram cut to 200 bytes: (200 - 24) / 48 = 3, so only
  // 3 are taken.
  h.complete = std::min<size_t>(h.announced, (len - kHeaderSize) / kRecordSize);
  return h;
}

bool decode_record(const uint8_t* data, size_t len, size_t i, FlowRecord* out) {
  if (!data || len < kHeaderSize || i >= (len - kHeaderSize) / kRecordSize) return false;
  const uint8_t* r = data + kHeaderSize + i * kRecordSize;
  std::memcpy(&out->nexthop, r + kOffNexthop, sizeof out->nexthop);
  // v is a reference to the member, so the reference is stripped to get the plain type that
  // selects the width.
  each_field(*out, [r](size_t off, auto& v) { v = get<std::remove_reference_t<decltype(v)>>(r + off); });
  return true;
}

void encode_record(const FlowRecord& r, uint8_t* out) {
  std::memcpy(out + kOffNexthop, &r.nexthop, sizeof r.nexthop);
  each_field(r, [out](size_t off, auto v) { put(out + off, v); });
}

std::vector<uint8_t> encode_datagram(std::span<const FlowRecord> records, const DatagramHeader& head) {
  std::vector<uint8_t> d(kHeaderSize + records.size() * kRecordSize);
  uint8_t* p = d.data();
  put16(p + kOffVersion, kVersion);
  put16(p + kOffCount, static_cast<uint16_t>(records.size()));
  put32(p + kOffSysUptime, head.sys_uptime);
  put32(p + kOffUnixSecs, head.unix_secs);
  put32(p + kOffUnixNsecs, head.unix_nsecs);
  put32(p + kOffFlowSequence, head.flow_sequence);
  p[kOffEngineType] = head.engine_type;
  p[kOffEngineId] = head.engine_id;
  put16(p + kOffSampling, head.sampling);
  // Record 2 starts at 24 + 2 * 48 = 120.
  for (size_t i = 0; i < records.size(); ++i) encode_record(records[i], p + kHeaderSize + i * kRecordSize);
  return d;
}

}  // namespace nfv5
