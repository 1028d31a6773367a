#pragma once
// The RADIUS wire format in one place: sizes, packet codes, vendor ids and the attribute
// numbers the server reads and writes. The parser, the encoders, the checks and the tests
// all include it.
//
// A packet: code (1), identifier (1), Length big-endian (2), authenticator (16), attributes.
// An attribute: type (1), length with this 2-octet header (1), value. Type 26 carries one
// vendor attribute: vendor id big-endian (4), vendor type (1), vendor length (1), value.
#include <cstddef>
#include <cstdint>

namespace radius {

constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxPacket = 4096;
constexpr size_t kAuthenticatorSize = 16;
constexpr size_t kAttrHeaderSize = 2;
constexpr size_t kVsaHeaderSize = 8;  // type, length, vendor id, vendor type, vendor length
constexpr size_t kMaxValue = 255 - kAttrHeaderSize;        // 253
constexpr size_t kMaxVendorValue = 255 - kVsaHeaderSize;   // 247
constexpr size_t kMessageAuthenticatorSize = 16;
constexpr size_t kPasswordBlock = 16;  // User-Password and salted values come in 16-octet blocks
constexpr size_t kSaltSize = 2;

// Header offsets.
constexpr size_t kOffCode = 0;
constexpr size_t kOffIdentifier = 1;
constexpr size_t kOffLength = 2;
constexpr size_t kOffAuthenticator = 4;

// Packet codes.
constexpr uint8_t kAccessRequest = 1;
constexpr uint8_t kAccessAccept = 2;
constexpr uint8_t kAccessReject = 3;
constexpr uint8_t kAccountingRequest = 4;
constexpr uint8_t kAccountingResponse = 5;
constexpr uint8_t kAccessChallenge = 11;

// Vendor ids; 0 keys the standard attributes.
constexpr int32_t kVendorNone = 0;
constexpr int32_t kVendorCisco = 9;
constexpr int32_t kVendorMicrosoft = 311;

// Standard attributes (vendor 0).
constexpr int32_t kUserName = 1;
constexpr int32_t kUserPassword = 2;
constexpr int32_t kChapPassword = 3;
constexpr int32_t kNasIpAddress = 4;
constexpr int32_t kNasPort = 5;
constexpr int32_t kServiceType = 6;
constexpr int32_t kFramedProtocol = 7;
constexpr int32_t kFramedIpAddress = 8;
constexpr int32_t kFramedIpNetmask = 9;
constexpr int32_t kFramedRouting = 10;
constexpr int32_t kFramedCompression = 13;
constexpr int32_t kReplyMessage = 18;
constexpr int32_t kCallbackNumber = 19;
constexpr int32_t kCallbackId = 20;
constexpr int32_t kVendorSpecific = 26;
constexpr int32_t kSessionTimeout = 27;
constexpr int32_t kCalledStationId = 30;
constexpr int32_t kCallingStationId = 31;
constexpr int32_t kNasIdentifier = 32;
constexpr int32_t kAcctStatusType = 40;
constexpr int32_t kAcctDelayTime = 41;
constexpr int32_t kAcctInputOctets = 42;
constexpr int32_t kAcctOutputOctets = 43;
constexpr int32_t kAcctSessionId = 44;
constexpr int32_t kAcctSessionTime = 46;
constexpr int32_t kAcctInputPackets = 47;
constexpr int32_t kAcctOutputPackets = 48;
constexpr int32_t kChapChallenge = 60;
constexpr int32_t kNasPortType = 61;
constexpr int32_t kEapMessage = 79;
constexpr int32_t kMessageAuthenticator = 80;

// Cisco (vendor 9).
constexpr int32_t kCiscoAvPair = 1;
constexpr int32_t kH323RemoteAddress = 23;
constexpr int32_t kH323ConfId = 24;
constexpr int32_t kH323SetupTime = 25;
constexpr int32_t kH323CallOrigin = 26;
constexpr int32_t kH323CallType = 27;
constexpr int32_t kH323ConnectTime = 28;
constexpr int32_t kH323DisconnectTime = 29;
constexpr int32_t kH323DisconnectCause = 30;
constexpr int32_t kH323GwId = 33;
constexpr int32_t kH323CreditAmount = 101;
constexpr int32_t kH323CreditTime = 102;
constexpr int32_t kH323ReturnCode = 103;
constexpr int32_t kH323Currency = 110;

// Microsoft (vendor 311).
constexpr int32_t kMsMppeEncryptionPolicy = 7;
constexpr int32_t kMsMppeEncryptionTypes = 8;
constexpr int32_t kMsChapChallenge = 11;
constexpr int32_t kMsMppeSendKey = 16;
constexpr int32_t kMsMppeRecvKey = 17;
constexpr int32_t kMsChap2Response = 25;
constexpr int32_t kMsChap2Success = 26;

// How the dictionary of the server reads a value.
enum class ValueKind : uint8_t { kUnlisted, kText, kInt, kBinary };

constexpr ValueKind value_kind(int32_t vendor, int32_t attribute) {
  if (vendor == kVendorNone) {
    switch (attribute) {
      case kUserName: case kReplyMessage: case kCallbackNumber: case kCallbackId: case kCalledStationId:
      case kCallingStationId: case kNasIdentifier: case kAcctSessionId:
        return ValueKind::kText;
      case kNasIpAddress: case kNasPort: case kServiceType: case kFramedProtocol: case kFramedIpAddress:
      case kFramedIpNetmask: case kFramedRouting: case kFramedCompression: case kSessionTimeout:
      case kAcctStatusType: case kAcctDelayTime: case kAcctInputOctets: case kAcctOutputOctets:
      case kAcctSessionTime: case kAcctInputPackets: case kAcctOutputPackets: case kNasPortType:
        return ValueKind::kInt;
      case kUserPassword: case kChapPassword: case kChapChallenge: case kEapMessage: case kMessageAuthenticator:
      case kVendorSpecific:  // a whole one, of the reserved vendor id 0
        return ValueKind::kBinary;
      default:
        return ValueKind::kUnlisted;
    }
  }
  if (vendor == kVendorCisco) {
    switch (attribute) {
      case kCiscoAvPair: case kH323RemoteAddress: case kH323ConfId: case kH323SetupTime: case kH323CallOrigin:
      case kH323CallType: case kH323ConnectTime: case kH323DisconnectTime: case kH323DisconnectCause:
      case kH323GwId: case kH323CreditAmount: case kH323CreditTime: case kH323ReturnCode: case kH323Currency:
        return ValueKind::kText;
      default:
        return ValueKind::kUnlisted;
    }
  }
  if (vendor == kVendorMicrosoft) {
    switch (attribute) {
      case kMsMppeEncryptionPolicy: case kMsMppeEncryptionTypes:
        return ValueKind::kInt;
      case kMsChapChallenge: case kMsMppeSendKey: case kMsMppeRecvKey: case kMsChap2Response: case kMsChap2Success:
        return ValueKind::kBinary;
      default:
        return ValueKind::kUnlisted;
    }
  }
  return ValueKind::kUnlisted;
}

// Whether parse drops a value's one trailing NUL (NASes that zero-terminate their strings).
// Binary values keep every octet: a cipher text or challenge ends in 0x00 one time in 256,
// and dropping that octet would fail the login. Ints keep theirs; an unlisted value of 4
// octets may be an int, so it keeps them too.
constexpr bool drops_trailing_nul(int32_t vendor, int32_t attribute, size_t size) {
  switch (value_kind(vendor, attribute)) {
    case ValueKind::kText: return true;
    case ValueKind::kUnlisted: return size != 4;
    default: return false;
  }
}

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

}  // namespace radius
