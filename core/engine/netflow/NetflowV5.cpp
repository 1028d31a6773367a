/*
 * Reads NetFlow v5 headers and records from a caller's buffer and keeps no state; decode_header
 * tells how many whole records there are, and decode_record takes each index below that.
 */
#include "core/engine/netflow/NetflowV5.h"

#include <algorithm>
#include <cstring>

namespace nfv5 {

Header decode_header(const uint8_t* data, size_t len) {
  Header h;
  if (!data || len < kHeaderSize || get16(data + kOffVersion) != kVersion) return h;
  h.valid = true;
  h.announced = get16(data + kOffCount);
  // 100 bytes announcing 3 records hold (100 - 24) / 48 = 1 whole one, so complete is 1.
  h.complete = std::min<size_t>(h.announced, (len - kHeaderSize) / kRecordSize);
  return h;
}

bool decode_record(const uint8_t* data, size_t len, size_t i, FlowRecord* out) {
  // The length is tested before the subtraction, which would wrap in size_t for fewer than 24
  // bytes.
  if (!data || len < kHeaderSize || i >= (len - kHeaderSize) / kRecordSize) return false;
  const uint8_t* r = data + kHeaderSize + i * kRecordSize;
  out->srcaddr = get32(r + kOffSrcaddr);
  out->dstaddr = get32(r + kOffDstaddr);
  // Copied as bytes to stay in network order; the other multi-byte fields become host order.
  std::memcpy(&out->nexthop, r + kOffNexthop, sizeof out->nexthop);
  out->input = get16(r + kOffInput);
  out->output = get16(r + kOffOutput);
  out->dPkts = get32(r + kOffPkts);
  out->dOctets = get32(r + kOffOctets);
  out->First = get32(r + kOffFirst);
  out->Last = get32(r + kOffLast);
  out->srcport = get16(r + kOffSrcport);
  out->dstport = get16(r + kOffDstport);
  out->pad1 = r[kOffPad1];
  out->tcp_flags = r[kOffTcpFlags];
  out->prot = r[kOffProt];
  out->tos = r[kOffTos];
  out->src_as = get16(r + kOffSrcAs);
  out->dst_as = get16(r + kOffDstAs);
  out->src_mask = r[kOffSrcMask];
  out->dst_mask = r[kOffDstMask];
  out->pad2 = get16(r + kOffPad2);
  return true;
}

}  // namespace nfv5
