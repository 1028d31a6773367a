#pragma once
// The NetFlow v5 export datagram: a 24-byte header, then 48-byte records, every multi-byte
// field big-endian. The decoder and the tests build on these offsets alone.
// decode_* read only inside [data, data + len): no socket, no lock, no log.
#include <cstddef>
#include <cstdint>

#include "core/data/records/FlowRecord.h"

namespace nfv5 {

constexpr uint16_t kVersion = 5;
constexpr size_t kHeaderSize = 24;
constexpr size_t kRecordSize = 48;
constexpr size_t kMaxDatagram = 1500;
// As many records as fit one datagram (the protocol's own limit is 30).
constexpr size_t kMaxRecords = (kMaxDatagram - kHeaderSize) / kRecordSize;

// Header offsets; the rest of the header is not read.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffCount = 2;

// Record offsets, relative to the record's start.
constexpr size_t kOffSrcaddr = 0;
constexpr size_t kOffDstaddr = 4;
constexpr size_t kOffNexthop = 8;
constexpr size_t kOffInput = 12;
constexpr size_t kOffOutput = 14;
constexpr size_t kOffPkts = 16;
constexpr size_t kOffOctets = 20;
constexpr size_t kOffFirst = 24;
constexpr size_t kOffLast = 28;
constexpr size_t kOffSrcport = 32;
constexpr size_t kOffDstport = 34;
constexpr size_t kOffPad1 = 36;
constexpr size_t kOffTcpFlags = 37;
constexpr size_t kOffProt = 38;
constexpr size_t kOffTos = 39;
constexpr size_t kOffSrcAs = 40;
constexpr size_t kOffDstAs = 42;
constexpr size_t kOffSrcMask = 44;
constexpr size_t kOffDstMask = 45;
constexpr size_t kOffPad2 = 46;

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct Header {
  bool valid = false;     // at least a header, and version 5
  uint16_t announced = 0; // the header's count
  size_t complete = 0;    // records to take: min(announced, whole records present)
};

Header decode_header(const uint8_t* data, size_t len);

// Record i (i < Header::complete) into *out, wire fields only; false when it would not lie
// wholly inside len.
bool decode_record(const uint8_t* data, size_t len, size_t i, FlowRecord* out);

}  // namespace nfv5
