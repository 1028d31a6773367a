#pragma once
// One NetFlow v5 flow: the 48-byte export record in wire field order (converted to host
// order, except nexthop), then what classification fills in.
#include <cstddef>
#include <cstdint>

struct FlowRecord {
  uint32_t srcaddr = 0;
  uint32_t dstaddr = 0;
  uint32_t nexthop = 0;  // network order: compared bit for bit with the stored number
  uint16_t input = 0;
  uint16_t output = 0;
  uint32_t dPkts = 0;
  uint32_t dOctets = 0;
  uint32_t First = 0;
  uint32_t Last = 0;
  uint16_t srcport = 0;
  uint16_t dstport = 0;
  uint8_t pad1 = 0;
  uint8_t tcp_flags = 0;
  uint8_t prot = 0;
  uint8_t tos = 0;
  uint16_t src_as = 0;
  uint16_t dst_as = 0;
  uint8_t src_mask = 0;
  uint8_t dst_mask = 0;
  uint16_t pad2 = 0;

  int32_t slink_id = 0;
  int32_t account_id = 0;
  int32_t ipid = 0;  // host order
  int32_t tclass_id = 0;
  int64_t scaled_octets = 0;  // dOctets after the traffic multiplier, not cut to 32 bits
};

// The wire part keeps the export layout, so a record can be compared with its datagram.
static_assert(offsetof(FlowRecord, srcaddr) == 0);
static_assert(offsetof(FlowRecord, dstaddr) == 4);
static_assert(offsetof(FlowRecord, nexthop) == 8);
static_assert(offsetof(FlowRecord, input) == 12);
static_assert(offsetof(FlowRecord, output) == 14);
static_assert(offsetof(FlowRecord, dPkts) == 16);
static_assert(offsetof(FlowRecord, dOctets) == 20);
static_assert(offsetof(FlowRecord, First) == 24);
static_assert(offsetof(FlowRecord, Last) == 28);
static_assert(offsetof(FlowRecord, srcport) == 32);
static_assert(offsetof(FlowRecord, dstport) == 34);
static_assert(offsetof(FlowRecord, pad1) == 36);
static_assert(offsetof(FlowRecord, tcp_flags) == 37);
static_assert(offsetof(FlowRecord, prot) == 38);
static_assert(offsetof(FlowRecord, tos) == 39);
static_assert(offsetof(FlowRecord, src_as) == 40);
static_assert(offsetof(FlowRecord, dst_as) == 42);
static_assert(offsetof(FlowRecord, src_mask) == 44);
static_assert(offsetof(FlowRecord, dst_mask) == 45);
static_assert(offsetof(FlowRecord, pad2) == 46);
static_assert(offsetof(FlowRecord, slink_id) == 48);
static_assert(offsetof(FlowRecord, account_id) == 52);
static_assert(offsetof(FlowRecord, ipid) == 56);
static_assert(offsetof(FlowRecord, tclass_id) == 60);
static_assert(sizeof(FlowRecord) == 72);
