#pragma once
// The LUMO wire format in one place: sizes, packet codes, attribute codes and status values.
// The packet codec, the connection, the client and the server all include it.
//
// A packet: code (1), version 0x23 (1), total length big-endian (2), then attributes back to
// back. An attribute: code (1), 0 (1), length big-endian with this 4-byte header (2), data.
// Integers are 4 bytes big-endian; 64-bit values travel high word first.
#include <cstddef>
#include <cstdint>

namespace lumo {

constexpr uint8_t kVersion = 0x23;
constexpr size_t kHeaderSize = 4;
constexpr size_t kAttrHeaderSize = 4;

// A receiver parses at most this many bytes of attributes, so every packet stays at or below
// kMaxPacket and every data item at or below kMaxItem.
constexpr size_t kMaxAttrBytes = 0x8000;
constexpr size_t kMaxPacket = kHeaderSize + kMaxAttrBytes;
constexpr size_t kMaxItem = kMaxAttrBytes - kAttrHeaderSize;
// The I/O buffer of a connection; the 16-bit length field caps a packet here too.
constexpr size_t kBufferSize = 0xFFFF;

// Packet codes. DO NOT CHANGE: peers of every version speak them.
constexpr uint8_t kSessionInit = 0xC0;    // server to client: 6
constexpr uint8_t kLogin = 0xC1;          // client to server: 2, 9, 8, 1, 10, 7, 6
constexpr uint8_t kAccessGranted = 0xC2;  // server to client: 1, 10
constexpr uint8_t kAccessRejected = 0xC3; // server to client: 4 = 1
constexpr uint8_t kSessionData = 0xC8;    // both: data items (5); from the server also 3 or 4
constexpr uint8_t kCall = 0xC9;           // client to server: 3
constexpr uint8_t kTerminate = 0xCB;      // client to server: 4 = 6

// Attribute codes.
constexpr uint8_t kAttrLoginType = 1;      // 0xC1 login type; 0xC2 role granted
constexpr uint8_t kAttrLoginName = 2;      // text
constexpr uint8_t kAttrFunction = 3;       // signed 32-bit function code
constexpr uint8_t kAttrStatus = 4;         // one of the status values below
constexpr uint8_t kAttrData = 5;           // one data item; repeatable, ordered
constexpr uint8_t kAttrChallenge = 6;      // 0xC0 challenge; 0xC1 stored session key (16 bytes)
constexpr uint8_t kAttrClientAddr = 7;     // IPv4 a.b.c.d as the int a<<24|b<<16|c<<8|d
constexpr uint8_t kAttrChallengeUsed = 8;  // 16 bytes
constexpr uint8_t kAttrDigest = 9;         // 16 bytes
constexpr uint8_t kAttrSslMode = 10;       // one of the SSL modes below

// Login types (attribute 1 of 0xC1); other values are ordinary users.
constexpr int32_t kLoginSystemUser = 1;
constexpr int32_t kLoginCardUser = 2;

// Status values (attribute 4).
constexpr int32_t kStatusRejected = 1;         // in 0xC3
constexpr int32_t kStatusIllegalFunction = 3;  // in 0xC8
constexpr int32_t kStatusEndOfCall = 4;        // in 0xC8
constexpr int32_t kStatusNoKeep = 6;           // in 0xCB: do not keep the session
constexpr int32_t kStatusNotPermitted = 7;     // in 0xC8

// SSL modes (attribute 10). Both non-zero modes now mean the same verified TLS.
constexpr int32_t kSslNone = 0;
constexpr int32_t kSslMode1 = 1;
constexpr int32_t kSslMode2 = 2;

constexpr size_t kChallengeSize = 16;

// Connection error flags; any bit of kFlagBroken means the connection is broken.
constexpr uint32_t kFlagReadError = 0x400;     // a short read or a packet that does not parse
constexpr uint32_t kFlagSocketError = 0x8000;  // a failed wait or a failed or short write
constexpr uint32_t kFlagBroken = 0xFF00;

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }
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
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace lumo
