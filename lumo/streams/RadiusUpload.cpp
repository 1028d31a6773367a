/*
 * Turns the RADIUS server's requests into runs of items and back. No item names its field, so a
 * writer and its reader agree only through the order of their calls, and a change to one needs the
 * same change in the other. Writers of requests put the code first; read_request takes that code
 * and read_payload picks the reader by it, while write_request picks the writer by the record
 * held. The session layout is shared with the feed through put_session and get_session, whose
 * upload flag selects this stream's form.
 */
#include "lumo/streams/RadiusUpload.h"

#include <algorithm>

namespace radius_upload {

namespace {

// Limits only values that attribute_text treats as text; a value of 3000 nonzero octets is cut to
// its first 2047.
constexpr size_t kMaxText = 2047;

// Swaps the four octets end for end: 0x0A090002 becomes 0x0200090A. Applying it twice gives the
// first value back, so the writer and the reader use the same function.
uint32_t reversed(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// The attribute list as 0x1004 sends it (text) or as code 28 does (the values themselves).
void put_attrs(lumo::ItemWriter& w, const std::vector<Attr>& attrs, bool as_text_rule) {
  // The count must go first, since read_attributes uses it to know how many triples follow.
  w.put_int(static_cast<int32_t>(attrs.size()));
  for (const Attr& a : attrs) {
    w.put_int(a.vendor);
    w.put_int(a.attribute);
    // The octets 00 00 00 05 go as the text "83886080" under the text rule, and otherwise as those
    // same four octets, zeros included.
    if (as_text_rule)
      w.put_string(attribute_text(a.value));
    else
      w.put_string({reinterpret_cast<const char*>(a.value.data()), a.value.size()});
  }
}

// The handle is passed apart from the record so that a session start can put 0 without changing
// the caller's session. Each item here has its partner at the same place in get_session.
void put_session(lumo::ItemWriter& w, const AcctSession& s, int32_t handle, bool upload) {
  w.put_int(handle);
  w.put_int(s.account_id);
  w.put_int(s.link_id);
  w.put_int(s.time);
  w.put_int(s.setup_time);
  w.put_int(static_cast<int32_t>(upload ? reversed(s.framed_ip) : s.framed_ip));
  w.put_int(s.delay);
  w.put_string(s.session_id);
  w.put_int(s.nas_port);
  w.put_int(s.nas_port_type);
  w.put_string(s.login);
  w.put_int(s.service_type);
  w.put_int(s.framed_protocol);
  w.put_int(s.nas_address);
  w.put_string(s.nas_name);
  w.put_int(s.status);
  w.put_int(s.in_packets);
  w.put_int(s.in_octets);
  w.put_int(s.out_packets);
  w.put_int(s.out_octets);
  w.put_int(s.session_time);
  // These strings go back to back in exactly this order; get_session walks the same list, so an
  // entry moved in one place only would put text in the wrong field without any error.
  for (const std::string* t : {&s.called, &s.calling, &s.h323_remote_address, &s.h323_conf_id, &s.h323_setup_time,
                               &s.h323_call_origin, &s.h323_call_type, &s.h323_connect_time, &s.h323_disconnect_time,
                               &s.h323_disconnect_cause, &s.h323_gw_id})
    w.put_string(*t);
  w.put_int(s.zone_id);
  w.put_int(s.direction_id);
  put_attrs(w, s.attributes, upload);
}

// The flag affects only the address. An attribute sent as text stays text in the record, so a
// value of four octets does not come back as it was before the upload.
AcctSession get_session(lumo::ItemReader& r, bool upload) {
  AcctSession s;
  s.handle = r.get_int();
  s.account_id = r.get_int();
  s.link_id = r.get_int();
  s.time = r.get_int();
  s.setup_time = r.get_int();
  // Made unsigned before any shifting, so that an address with its top bit set does not drag sign
  // bits into the reversed value.
  const auto ip = static_cast<uint32_t>(r.get_int());
  s.framed_ip = upload ? reversed(ip) : ip;
  s.delay = r.get_int();
  s.session_id = r.get_string();
  s.nas_port = r.get_int();
  s.nas_port_type = r.get_int();
  s.login = r.get_string();
  s.service_type = r.get_int();
  s.framed_protocol = r.get_int();
  s.nas_address = r.get_int();
  s.nas_name = r.get_string();
  s.status = r.get_int();
  s.in_packets = r.get_int();
  s.in_octets = r.get_int();
  s.out_packets = r.get_int();
  s.out_octets = r.get_int();
  s.session_time = r.get_int();
  for (std::string* t : {&s.called, &s.calling, &s.h323_remote_address, &s.h323_conf_id, &s.h323_setup_time,
                         &s.h323_call_origin, &s.h323_call_type, &s.h323_connect_time, &s.h323_disconnect_time,
                         &s.h323_disconnect_cause, &s.h323_gw_id})
    *t = r.get_string();
  s.zone_id = r.get_int();
  s.direction_id = r.get_int();
  s.attributes = radius_upload::read_attributes(r);
  return s;
}

}  // namespace

std::string attribute_text(std::span<const uint8_t> value) {
  // Length alone decides: "abcd" is also taken as a number, 0x64636261, and gives "1684234849".
  if (value.size() == 4) {
    // Each octet is widened before its shift; a plain uint8_t would become a signed int, and 0x80
    // shifted by 24 would reach its sign bit. The cast afterwards makes 00 00 00 80 come out as
    // "-2147483648".
    const uint32_t v = uint32_t{value[0]} | uint32_t{value[1]} << 8 | uint32_t{value[2]} << 16 | uint32_t{value[3]} << 24;
    return std::to_string(static_cast<int32_t>(v));
  }
  // The smaller of size and limit keeps the search inside a short value. With no zero octet found,
  // end is that bound; an empty value gives an empty string.
  const auto end = std::find(value.begin(), value.begin() + std::min(value.size(), kMaxText), uint8_t{0});
  return std::string(value.begin(), end);
}

void write_attributes(lumo::ItemWriter& w, const std::vector<Attr>& attrs) { put_attrs(w, attrs, true); }

// A count of 0 or below gives an empty list and takes nothing more from the reader.
std::vector<Attr> read_attributes(lumo::ItemReader& r) {
  const int32_t count = r.get_int();
  std::vector<Attr> attrs;
  // No reserve from the count: a wrong count meets the end of the items, not the allocator.
  for (int32_t i = 0; i < count; ++i) {
    Attr a;
    a.vendor = r.get_int();
    a.attribute = r.get_int();
    a.value = lumo::take_vector(r);
    attrs.push_back(std::move(a));
  }
  return attrs;
}

void write_card_autoadd(lumo::ItemWriter& w, const CardAutoadd& req) {
  w.put_int(kCardAutoadd);
  w.put_string(req.login);
  w.put_string(req.password);
}

CardAutoadd read_card_autoadd(lumo::ItemReader& r) {
  CardAutoadd req;
  req.login = r.get_string();
  req.password = r.get_string();
  return req;
}

void write_auth_log(lumo::ItemWriter& w, const AuthLogRecord& rec) {
  w.put_int(kAuthLog);
  w.put_int(rec.time);
  w.put_string(rec.login);
  w.put_int(0);
  w.put_int(rec.reply_code);
  w.put_int(0);
  w.put_string(rec.nas_name);
  w.put_int(rec.accepted);
  radius_upload::write_attributes(w, rec.attributes);
}

AuthLogRecord read_auth_log(lumo::ItemReader& r) {
  AuthLogRecord rec;
  rec.time = r.get_int();
  rec.login = r.get_string();
  // The value is dropped but the call has to stay: without it reply_code would receive this filler
  // int and each later field would be off by one item.
  r.get_int();
  rec.reply_code = r.get_int();
  r.get_int();
  rec.nas_name = r.get_string();
  rec.accepted = r.get_int();
  rec.attributes = radius_upload::read_attributes(r);
  return rec;
}

void write_session_start(lumo::ItemWriter& w, const AcctSession& s) {
  w.put_int(kSessionStart);
  put_session(w, s, 0, true);
}

void write_session_update(lumo::ItemWriter& w, const AcctSession& s) {
  w.put_int(kSessionUpdate);
  put_session(w, s, s.handle, true);
}

AcctSession read_session(lumo::ItemReader& r) { return get_session(r, true); }

void write_session_record(lumo::ItemWriter& w, const AcctSession& s) { put_session(w, s, s.handle, false); }

AcctSession read_session_record(lumo::ItemReader& r) { return get_session(r, false); }

void write_dialup_discount(lumo::ItemWriter& w, const DialupDiscount& d) {
  w.put_int(kDialupCharge);
  w.put_int(d.handle);
  w.put_int(d.link_id);
  w.put_int(d.account_id);
  w.put_int(d.service_id);
  w.put_int(d.service_type);
  w.put_int(0);
  w.put_int(d.type);
  // One byte, not an int; the reader asks for a byte at this place.
  w.put_byte(d.deny);
  w.put_double(d.base_cost);
  w.put_int64(d.size);
  w.put_int64(d.added);
  w.put_int(d.tr_id);
  w.put_double(d.mult);
  w.put_double(d.sum);
}

DialupDiscount read_dialup_discount(lumo::ItemReader& r) {
  DialupDiscount d;
  d.handle = r.get_int();
  d.link_id = r.get_int();
  d.account_id = r.get_int();
  d.service_id = r.get_int();
  d.service_type = r.get_int();
  r.get_int();
  d.type = r.get_int();
  d.deny = lumo::take_byte(r);
  d.base_cost = lumo::take_double(r);
  d.size = lumo::take_int64(r);
  d.added = lumo::take_int64(r);
  d.tr_id = r.get_int();
  d.mult = lumo::take_double(r);
  d.sum = lumo::take_double(r);
  return d;
}

void write_voip_discount(lumo::ItemWriter& w, const VoipDiscount& d) {
  w.put_int(kTelCharge);
  w.put_int(d.handle);
  w.put_int(d.link_id);
  w.put_int(d.account_id);
  w.put_int(d.service_id);
  w.put_int(d.tariff_key);
  w.put_int(d.seconds);
  w.put_int(d.service_type);
  w.put_double(d.amount);
  w.put_double(d.total);
  w.put_int(d.reserved);
  w.put_int(d.setup_time);
  w.put_int(d.tariff_key);
}

VoipDiscount read_voip_discount(lumo::ItemReader& r) {
  VoipDiscount d;
  d.handle = r.get_int();
  d.link_id = r.get_int();
  d.account_id = r.get_int();
  d.service_id = r.get_int();
  d.tariff_key = r.get_int();
  d.seconds = r.get_int();
  d.service_type = r.get_int();
  d.amount = lumo::take_double(r);
  d.total = lumo::take_double(r);
  d.reserved = r.get_int();
  d.setup_time = r.get_int();
  // Takes the repeated tariff key off the stream. Left there, it would be read as the code of the
  // next request.
  r.get_int();
  return d;
}

void write_reply(lumo::ItemWriter& w, int32_t value) { w.put_int(value); }

int32_t read_reply(lumo::ItemReader& r) { return r.get_int(); }

int32_t read_command(lumo::ItemReader& r) { return r.get_int(); }

// Separate from read_request for a caller that has already taken the code itself.
Request read_payload(int32_t code, lumo::ItemReader& r) {
  Request req;
  req.code = code;
  switch (code) {
    case kCardAutoadd: req.data = read_card_autoadd(r); break;
    case kAuthLog: req.data = read_auth_log(r); break;
    case kSessionStart:
    case kSessionUpdate: req.data = read_session(r); break;
    case kDialupCharge: req.data = read_dialup_discount(r); break;
    case kTelCharge: req.data = read_voip_discount(r); break;
    // If the sender did put items after such a code, they stay in the reader, and the next
    // read_command would take the first of them as a code.
    default: break;
  }
  return req;
}

Request read_request(lumo::ItemReader& r) {
  const int32_t code = read_command(r);
  return read_payload(code, r);
}

void write_request(lumo::ItemWriter& w, const Request& req) {
  if (const auto* p = std::get_if<CardAutoadd>(&req.data)) return write_card_autoadd(w, *p);
  if (const auto* p = std::get_if<AuthLogRecord>(&req.data)) return write_auth_log(w, *p);
  // A start and an update hold the same record type, so only here does the code decide; any code
  // other than kSessionStart goes out as an update. For the other records the writer puts its own
  // constant and req.code is not looked at.
  if (const auto* p = std::get_if<AcctSession>(&req.data))
    return req.code == kSessionStart ? write_session_start(w, *p) : write_session_update(w, *p);
  if (const auto* p = std::get_if<DialupDiscount>(&req.data)) return write_dialup_discount(w, *p);
  if (const auto* p = std::get_if<VoipDiscount>(&req.data)) return write_voip_discount(w, *p);
  // Reached only when the request holds no record.
  w.put_int(req.code);
}

}  // namespace radius_upload
