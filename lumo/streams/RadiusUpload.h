#pragma once
// Function 0x1004, the RADIUS server's requests to the core: the server keeps the call open
// and writes each request on it, an int code and its items, reading a reply where the request
// has one. Written and read here for both sides: the server's CoreClient and the core's module.
//
// The records are this stream's own, the fields as they travel: the server's cache records
// carry state of their own (handle-map keys, counts), and the core must not see them.
// The writers put their items and leave the flush to the caller; the readers throw what the
// item calls throw, and return a record only once all its items are read.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumo/LumoItems.h"

namespace radius_upload {

constexpr int32_t kFunction = 0x1004;

// Requests, server to core: the code (an int), then its items.
constexpr int32_t kCardAutoadd = 0x1005;    // CardAutoadd; the reply is the new user's id
constexpr int32_t kAuthLog = 0x1050;        // AuthLogRecord
constexpr int32_t kSessionStart = 0x1051;   // AcctSession, handle 0; the reply is the handle
constexpr int32_t kSessionUpdate = 0x1052;  // AcctSession (update and stop)
constexpr int32_t kDialupCharge = 0x1054;   // DialupDiscount
constexpr int32_t kTelCharge = 0x1055;      // VoipDiscount

// One RADIUS attribute: vendor 0 for the standard ones; the value's octets.
struct Attr {
  int32_t vendor = 0;
  int32_t attribute = 0;
  std::vector<uint8_t> value;
  bool operator==(const Attr&) const = default;
};

// The text an attribute value travels as on this stream: four octets as the "%d" of the int
// whose least significant byte is the first octet; any other value up to its first zero
// octet, at most 2047 octets.
std::string attribute_text(std::span<const uint8_t> value);

// int count; per attribute: int vendor, int attribute, string text (attribute_text). The
// reader takes each text's bytes as the value.
void write_attributes(lumo::ItemWriter& w, const std::vector<Attr>& attrs);
std::vector<Attr> read_attributes(lumo::ItemReader& r);

struct CardAutoadd {
  std::string login;
  std::string password;  // the decoded PAP password
  bool operator==(const CardAutoadd&) const = default;
};

// Two ints the server sends as 0 lie between login and reply_code and after it; not kept.
struct AuthLogRecord {
  int32_t time = 0;  // Unix time
  std::string login;
  int32_t reply_code = 0;
  std::string nas_name;
  int32_t accepted = 0;
  std::vector<Attr> attributes;
  bool operator==(const AuthLogRecord&) const = default;
};

// One accounting session, in the order of the items (also code 28 of the feed).
struct AcctSession {
  int32_t handle = 0;  // the core's; 0 in a session start
  int32_t account_id = 0;
  int32_t link_id = 0;
  int32_t time = 0;        // Unix time
  int32_t setup_time = 0;  // Unix time
  // Host order. On this stream its four octets go in reverse (the last octet of the dotted
  // address first); the feed's code 28 sends the value itself.
  uint32_t framed_ip = 0;
  int32_t delay = 0;
  std::string session_id;
  int32_t nas_port = 0;
  int32_t nas_port_type = 0;
  std::string login;
  int32_t service_type = 0;
  int32_t framed_protocol = 0;
  int32_t nas_address = 0;
  std::string nas_name;
  int32_t status = 0;  // 1 Start, 2 Stop, 3 Interim-Update
  int32_t in_packets = 0;
  int32_t in_octets = 0;
  int32_t out_packets = 0;
  int32_t out_octets = 0;
  int32_t session_time = 0;
  std::string called;
  std::string calling;
  std::string h323_remote_address;
  std::string h323_conf_id;
  std::string h323_setup_time;
  std::string h323_call_origin;
  std::string h323_call_type;
  std::string h323_connect_time;
  std::string h323_disconnect_time;
  std::string h323_disconnect_cause;
  std::string h323_gw_id;
  int32_t zone_id = 0;
  int32_t direction_id = 0;
  std::vector<Attr> attributes;
  bool operator==(const AcctSession&) const = default;
};

// A priced part of a dialup session. The int after service_type goes as 0 and is not kept.
struct DialupDiscount {
  int32_t handle = 0;  // 0 when the session has none yet
  int32_t link_id = 0;
  int32_t account_id = 0;
  int32_t service_id = 0;
  int32_t service_type = 5;
  int32_t type = 0;
  uint8_t deny = 0;
  double base_cost = 0;
  int64_t size = 0;  // seconds
  int64_t added = 0;
  int32_t tr_id = 0;  // the time range
  double mult = 0;
  double sum = 0;  // the cost
  bool operator==(const DialupDiscount&) const = default;
};

// The charge of a telephony session. The tariff key goes a second time last; the reader
// keeps the first.
struct VoipDiscount {
  int32_t handle = 0;
  int32_t link_id = 0;
  int32_t account_id = 0;
  int32_t service_id = 0;
  int32_t tariff_key = 0;  // the zone
  int32_t seconds = 0;
  int32_t service_type = 6;
  double amount = 0;  // this part
  double total = 0;   // the running total
  int32_t reserved = 0;
  int32_t setup_time = 0;  // Unix time
  bool operator==(const VoipDiscount&) const = default;
};

// Each writer puts the request's code and its items; each reader reads the items after the
// code that read_command took.
void write_card_autoadd(lumo::ItemWriter& w, const CardAutoadd& req);
CardAutoadd read_card_autoadd(lumo::ItemReader& r);
void write_auth_log(lumo::ItemWriter& w, const AuthLogRecord& rec);
AuthLogRecord read_auth_log(lumo::ItemReader& r);
// 0x1051 with the handle put as 0, whatever the record holds.
void write_session_start(lumo::ItemWriter& w, const AcctSession& s);
// 0x1052 with the record's handle.
void write_session_update(lumo::ItemWriter& w, const AcctSession& s);
AcctSession read_session(lumo::ItemReader& r);
void write_dialup_discount(lumo::ItemWriter& w, const DialupDiscount& d);
DialupDiscount read_dialup_discount(lumo::ItemReader& r);
void write_voip_discount(lumo::ItemWriter& w, const VoipDiscount& d);
VoipDiscount read_voip_discount(lumo::ItemReader& r);

// The one int the core answers 0x1005 and 0x1051 with.
void write_reply(lumo::ItemWriter& w, int32_t value);
int32_t read_reply(lumo::ItemReader& r);

// The session record alone (no code), for the feed's code 28: framed_ip as its value and
// the attribute values as they are.
void write_session_record(lumo::ItemWriter& w, const AcctSession& s);
AcctSession read_session_record(lumo::ItemReader& r);

int32_t read_command(lumo::ItemReader& r);

// A whole request as the core's module reads it: the code and its record; an unknown code
// has none (monostate) and no item after it was taken.
struct Request {
  int32_t code = 0;
  std::variant<std::monostate, CardAutoadd, AuthLogRecord, AcctSession, DialupDiscount, VoipDiscount> data;
  bool operator==(const Request&) const = default;
};
Request read_payload(int32_t code, lumo::ItemReader& r);
Request read_request(lumo::ItemReader& r);
// The request's writer by its code (kSessionStart and kSessionUpdate as their writers put
// them); an unknown code puts the code alone.
void write_request(lumo::ItemWriter& w, const Request& req);

}  // namespace radius_upload
