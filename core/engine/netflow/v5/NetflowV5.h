#pragma once
// The NetFlow v5 export datagram: a 24-byte header, then 48-byte records, every multi-byte
// field big-endian. The decoder, the encoder and the tests build on these offsets alone.
// decode_* read only inside [data, data + len): no socket, no lock, no log.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/data/records/FlowRecord.h"

namespace nfv5 {

constexpr uint16_t kVersion = 5;
constexpr size_t kHeaderSize = 24;
constexpr size_t kRecordSize = 48;
constexpr size_t kMaxDatagram = 1500;
// As many records as fit one datagram (the protocol's own limit is 30).
constexpr size_t kMaxRecords = (kMaxDatagram - kHeaderSize) / kRecordSize;

// Header offsets; the decoder reads only the version and the count.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffCount = 2;
constexpr size_t kOffSysUptime = 4;
constexpr size_t kOffUnixSecs = 8;
constexpr size_t kOffUnixNsecs = 12;
constexpr size_t kOffFlowSequence = 16;
constexpr size_t kOffEngineType = 20;
constexpr size_t kOffEngineId = 21;
constexpr size_t kOffSampling = 22;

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

// Why a datagram was refused. DO NOT REORDER: decode_error_text's table follows it.
enum class DecodeError : uint8_t {
  kNone,     // a header, version 5
  kShort,    // no data, or fewer bytes than a header
  kVersion,  // a version other than 5
};
// The one table of texts, "" for a value outside the enum.
const char* decode_error_text(DecodeError e);

struct Header {
  DecodeError error = DecodeError::kShort;
  bool valid = false;      // error == kNone
  uint16_t announced = 0;  // the header's count
  size_t complete = 0;     // records to take: min(announced, whole records present)
};

Header decode_header(const uint8_t* data, size_t len);

// Record i (i < Header::complete) into *out, wire fields only; false when it would not lie
// wholly inside len.
bool decode_record(const uint8_t* data, size_t len, size_t i, FlowRecord* out);

// The header fields the decoder does not read; an exporter fills them, so tests can too.
struct DatagramHeader {
  uint32_t sys_uptime = 0;  // ms since the exporter started
  uint32_t unix_secs = 0;
  uint32_t unix_nsecs = 0;
  uint32_t flow_sequence = 0;
  uint8_t engine_type = 0;
  uint8_t engine_id = 0;
  uint16_t sampling = 0;
};

// The wire fields of r as kRecordSize bytes at out; nexthop is copied as stored (network order).
void encode_record(const FlowRecord& r, uint8_t* out);
// A version 5 header counting records.size() (which the caller keeps within 16 bits), then
// every record.
std::vector<uint8_t> encode_datagram(std::span<const FlowRecord> records, const DatagramHeader& head = {});

}  // namespace nfv5
