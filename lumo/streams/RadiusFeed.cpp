/*
 * Turns the feed's records into items and back in paired functions. The items carry no field
 * names, so a reader must take them in exactly the order and types its writer put them. A
 * command's writer puts the code first and its reader starts after it: read_next takes the code
 * and read_payload picks the reader, while write goes the other way, from the variant to the
 * writer. Lists travel as a count and then their elements. No state is kept here between calls,
 * and what the item calls throw passes straight to the caller.
 */
#include "lumo/streams/RadiusFeed.h"

#include <cctype>

namespace radius_feed {

namespace {

// The length goes with the pointer, so zero bytes inside the value survive, and an empty vector
// becomes an empty item rather than none.
void put_bytes(lumo::ItemWriter& w, const std::vector<uint8_t>& bytes) {
  w.put_string({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string lower_login(lumo::ItemReader& r) {
  std::string login = r.get_string();
  // The cast to unsigned char matters where char is signed: a byte such as 0xC0 would reach
  // tolower as a negative number, which is undefined. Bytes are mapped one at a time by the
  // current C locale, so multibyte text is not treated as characters.
  for (char& c : login) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return login;
}

int32_t count_of(size_t n) { return static_cast<int32_t>(n); }

}  // namespace

// The count is put even when it is 0, because the reader has no other mark for the end of the
// list. Two attributes make 1 + 2 * 3 = 7 items.
void write_attributes(lumo::ItemWriter& w, const std::vector<Attr>& attrs) {
  w.put_int(count_of(attrs.size()));
  for (const Attr& a : attrs) {
    w.put_int(a.vendor);
    w.put_int(a.attribute);
    put_bytes(w, a.value);
  }
}

// The same items as the 0x1004 list; the values are taken as bytes either way.
std::vector<Attr> read_attributes(lumo::ItemReader& r) { return radius_upload::read_attributes(r); }

// Each entry carries two inner lists with their own counts. One entry with two borders and no
// multipliers goes as 1, key, prepaid, 2, border, price, border, price, 0: nine items. With no
// key_values, a 0 and the six closing values follow, 16 items in all.
void write_cost_table(lumo::ItemWriter& w, const CostTable& t) {
  w.put_int(count_of(t.entries.size()));
  for (const CostEntry& e : t.entries) {
    w.put_int(e.key);
    w.put_int64(e.prepaid);
    w.put_int(count_of(e.borders.size()));
    for (const auto& [border, price] : e.borders) {
      w.put_int64(border);
      w.put_double(price);
    }
    w.put_int(count_of(e.multipliers.size()));
    for (const auto& [range, mult] : e.multipliers) {
      w.put_int(range);
      w.put_double(mult);
    }
  }
  w.put_int(count_of(t.key_values.size()));
  for (const auto& [key, value] : t.key_values) {
    w.put_int(key);
    w.put_int(value);
  }
  w.put_int64(t.unit_size);
  w.put_int64(t.first_interval);
  w.put_int64(t.incremental_interval);
  w.put_int64(t.first_interval_around);
  w.put_int64(t.free_time);
  w.put_double(t.fixed_call_cost);
}

// Counts are not trusted for reserving: a wrong one runs into the end of the items.
CostTable read_cost_table(lumo::ItemReader& r) {
  CostTable t;
  // A count of zero or less gives no pass, and reading goes on with the item after it. The count
  // loops of the other readers behave the same way.
  for (int32_t n = r.get_int(); n > 0; --n) {
    CostEntry e;
    e.key = r.get_int();
    e.prepaid = lumo::take_int64(r);
    for (int32_t b = r.get_int(); b > 0; --b) {
      // The border is read in a statement of its own because the order in which call arguments are
      // evaluated is unspecified: two reads in one emplace_back could take the price first. The
      // other pairs are read this way for the same reason.
      const int64_t border = lumo::take_int64(r);
      e.borders.emplace_back(border, lumo::take_double(r));
    }
    for (int32_t m = r.get_int(); m > 0; --m) {
      const int32_t range = r.get_int();
      e.multipliers.emplace_back(range, lumo::take_double(r));
    }
    t.entries.push_back(std::move(e));
  }
  for (int32_t n = r.get_int(); n > 0; --n) {
    const int32_t key = r.get_int();
    t.key_values.emplace_back(key, r.get_int());
  }
  // These six have no count and follow the lists directly, so a miscounted list above shifts them
  // all. The first five are 64-bit integers and the last is a double.
  t.unit_size = lumo::take_int64(r);
  t.first_interval = lumo::take_int64(r);
  t.incremental_interval = lumo::take_int64(r);
  t.first_interval_around = lumo::take_int64(r);
  t.free_time = lumo::take_int64(r);
  t.fixed_call_cost = lumo::take_double(r);
  return t;
}

// Four counted lists, one after another. Empty counters still take four items, each an int 0;
// leaving one out would make the reader take the next list's count for it.
void write_counters(lumo::ItemWriter& w, const LinkCounters& c) {
  w.put_int(count_of(c.direction_counts.size()));
  for (const auto& [direction, quantity] : c.direction_counts) {
    w.put_int(direction);
    w.put_int64(quantity);
  }
  w.put_int(count_of(c.prepaid.size()));
  for (const PrepaidCounts& p : c.prepaid) {
    w.put_int(p.key);
    w.put_int64(p.downed_as_prepaid);
    w.put_int64(p.old_prepaid);
    w.put_int64(p.custom_prepaid);
  }
  w.put_int(count_of(c.key_values.size()));
  for (const auto& [key, value] : c.key_values) {
    w.put_int(key);
    w.put_int(value);
  }
  w.put_int(count_of(c.limits.size()));
  for (const LinkLimit& l : c.limits) {
    w.put_int(l.key);
    w.put_int64(l.limit);
    // Put as a one-byte item to match take_byte in read_counters; an int here would be an item of
    // another size.
    w.put_byte(l.reached);
  }
}

// The lists come in the writer's order: directions, prepaid, key_values, limits. Elements are
// appended as they arrive, without sorting or merging.
LinkCounters read_counters(lumo::ItemReader& r) {
  LinkCounters c;
  for (int32_t n = r.get_int(); n > 0; --n) {
    const int32_t direction = r.get_int();
    c.direction_counts.emplace_back(direction, lumo::take_int64(r));
  }
  for (int32_t n = r.get_int(); n > 0; --n) {
    PrepaidCounts p;
    p.key = r.get_int();
    p.downed_as_prepaid = lumo::take_int64(r);
    p.old_prepaid = lumo::take_int64(r);
    p.custom_prepaid = lumo::take_int64(r);
    c.prepaid.push_back(p);
  }
  for (int32_t n = r.get_int(); n > 0; --n) {
    const int32_t key = r.get_int();
    c.key_values.emplace_back(key, r.get_int());
  }
  for (int32_t n = r.get_int(); n > 0; --n) {
    LinkLimit l;
    l.key = r.get_int();
    l.limit = lumo::take_int64(r);
    l.reached = lumo::take_byte(r);
    c.limits.push_back(l);
  }
  return c;
}

void write_nas(lumo::ItemWriter& w, const Nas& nas) {
  w.put_int(kNas);
  w.put_int(nas.nas_id);
  w.put_string(nas.name);
  w.put_int(nas.reserved);
  w.put_string(nas.auth_secret);
  w.put_string(nas.acct_secret);
  // Qualified because Attr belongs to radius_upload: an unqualified call would also search that
  // namespace through its argument, and a function of the same name there could compete.
  radius_feed::write_attributes(w, nas.attributes);
}

// The code is already taken, so the first item here is the NAS id. The two secrets are both
// strings next to each other; swapping their reads would raise no error.
Nas read_nas(lumo::ItemReader& r) {
  Nas nas;
  nas.nas_id = r.get_int();
  nas.name = r.get_string();
  nas.reserved = r.get_int();
  nas.auth_secret = r.get_string();
  nas.acct_secret = r.get_string();
  nas.attributes = radius_feed::read_attributes(r);
  return nas;
}

// The caller picks the code, since the item after it is the same for the four commands that carry
// only an id.
void write_id(lumo::ItemWriter& w, int32_t code, int32_t id) {
  w.put_int(code);
  w.put_int(id);
}

Id read_id(lumo::ItemReader& r) { return Id{r.get_int()}; }

// The three ints come before the two doubles. The reserved field is sent as it stands and must
// stay, as it holds its place in the order.
void write_account(lumo::ItemWriter& w, const Account& a) {
  w.put_int(kAccount);
  w.put_int(a.account_id);
  w.put_int(a.reserved);
  w.put_int(a.blocked);
  w.put_double(a.balance);
  w.put_double(a.credit);
}

Account read_account(lumo::ItemReader& r) {
  Account a;
  a.account_id = r.get_int();
  a.reserved = r.get_int();
  a.blocked = r.get_int();
  a.balance = lumo::take_double(r);
  a.credit = lumo::take_double(r);
  return a;
}

// One layout serves adding and removing, so a removal also carries the count and the full entries.
// Each entry adds six items: a group with two entries is 1 + 4 + 1 + 12 = 18 items with the code.
void write_ip_group(lumo::ItemWriter& w, int32_t code, const IpGroup& g) {
  w.put_int(code);
  w.put_int(g.group_id);
  w.put_int(g.link_id);
  w.put_int(g.service_id);
  w.put_int(g.account_id);
  w.put_int(count_of(g.entries.size()));
  for (const IpEntry& e : g.entries) {
    w.put_int(e.ip);
    w.put_int(e.mask);
    w.put_string(e.login);
    w.put_string(e.password);
    w.put_string(e.mac);
    w.put_string(e.allowed_cid);
  }
}

IpGroup read_ip_group(lumo::ItemReader& r) {
  IpGroup g;
  g.group_id = r.get_int();
  g.link_id = r.get_int();
  g.service_id = r.get_int();
  g.account_id = r.get_int();
  for (int32_t n = r.get_int(); n > 0; --n) {
    IpEntry e;
    e.ip = r.get_int();
    e.mask = r.get_int();
    // Only the login changes case; password, mac and allowed_cid stay as sent. A record written
    // with login "Ivan" reads back as "ivan" and so does not compare equal to the one written.
    e.login = lower_login(r);
    e.password = r.get_string();
    e.mac = r.get_string();
    e.allowed_cid = r.get_string();
    g.entries.push_back(std::move(e));
  }
  return g;
}

// Each detail adds nine ints without a count of its own. Two details give code, id, name, the
// count 2 and 18 ints, 22 items.
void write_time_range(lumo::ItemWriter& w, const TimeRange& t) {
  w.put_int(kTimeRange);
  w.put_int(t.id);
  w.put_string(t.name);
  w.put_int(count_of(t.details.size()));
  for (const TimeRangeDetail& d : t.details)
    for (int32_t v : {d.id, d.sec_start, d.sec_stop, d.min_start, d.min_stop, d.hour_start, d.hour_stop, d.wday_start,
                      d.wday_stop})
      w.put_int(v);
}

TimeRange read_time_range(lumo::ItemReader& r) {
  TimeRange t;
  t.id = r.get_int();
  t.name = r.get_string();
  for (int32_t n = r.get_int(); n > 0; --n) {
    TimeRangeDetail d;
    // The pointers stand in the order of the values in write_time_range. All nine are plain ints,
    // so a change of order in only one of the lists would mix up fields without an error.
    for (int32_t* v : {&d.id, &d.sec_start, &d.sec_stop, &d.min_start, &d.min_stop, &d.hour_start, &d.hour_stop,
                       &d.wday_start, &d.wday_stop})
      *v = r.get_int();
    t.details.push_back(d);
  }
  return t;
}

// The cost table and the attributes have no length around them; where one ends and the next begins
// follows from their counts alone.
void write_dialup_service(lumo::ItemWriter& w, const DialupService& s) {
  w.put_int(kDialupService);
  w.put_int(s.service_id);
  w.put_int(s.cost_param);
  w.put_string(s.pool_name);
  w.put_int(s.sessions_limit);
  write_cost_table(w, s.cost_table);
  radius_feed::write_attributes(w, s.attributes);
}

DialupService read_dialup_service(lumo::ItemReader& r) {
  DialupService s;
  s.service_id = r.get_int();
  s.cost_param = r.get_int();
  s.pool_name = r.get_string();
  s.sessions_limit = r.get_int();
  s.cost_table = read_cost_table(r);
  s.attributes = radius_feed::read_attributes(r);
  return s;
}

// The link's own fields come first and the counters last, so the lists of variable length close
// the command.
void write_dialup_link(lumo::ItemWriter& w, const DialupLink& l) {
  w.put_int(kDialupLink);
  w.put_int(l.link_id);
  w.put_int(l.service_id);
  w.put_int(l.account_id);
  w.put_string(l.login);
  w.put_string(l.password);
  w.put_string(l.allowed_cid);
  w.put_string(l.allowed_csid);
  w.put_int(l.callback_enabled);
  write_counters(w, l.counters);
}

DialupLink read_dialup_link(lumo::ItemReader& r) {
  DialupLink l;
  l.link_id = r.get_int();
  l.service_id = r.get_int();
  l.account_id = r.get_int();
  // Lower-cased at the read, so a DialupLink that comes out of read_dialup_link does not depend on
  // the case the writer used.
  l.login = lower_login(r);
  l.password = r.get_string();
  l.allowed_cid = r.get_string();
  l.allowed_csid = r.get_string();
  l.callback_enabled = r.get_int();
  l.counters = read_counters(r);
  return l;
}

// The logins are a counted list of four strings each, placed before the counters. With no logins
// the count 0 is followed at once by the count of direction_counts.
void write_tel_link(lumo::ItemWriter& w, const TelLink& l) {
  w.put_int(kTelLink);
  w.put_int(l.link_id);
  w.put_int(l.service_id);
  w.put_int(l.account_id);
  w.put_int(count_of(l.logins.size()));
  for (const TelLogin& t : l.logins) {
    w.put_string(t.login);
    w.put_string(t.password);
    w.put_string(t.extra1);
    w.put_string(t.extra2);
  }
  write_counters(w, l.counters);
}

TelLink read_tel_link(lumo::ItemReader& r) {
  TelLink l;
  l.link_id = r.get_int();
  l.service_id = r.get_int();
  l.account_id = r.get_int();
  for (int32_t n = r.get_int(); n > 0; --n) {
    TelLogin t;
    t.login = lower_login(r);
    t.password = r.get_string();
    t.extra1 = r.get_string();
    t.extra2 = r.get_string();
    l.logins.push_back(std::move(t));
  }
  l.counters = read_counters(r);
  return l;
}

// Shared by two codes with the same record; the code is the only difference on the wire, and
// read_direction does not return it.
void write_direction(lumo::ItemWriter& w, int32_t code, const Direction& d) {
  w.put_int(code);
  w.put_int(d.direction_id);
  w.put_string(d.pattern);
}

Direction read_direction(lumo::ItemReader& r) {
  Direction d;
  d.direction_id = r.get_int();
  d.pattern = r.get_string();
  return d;
}

// The zone goes before the direction. Both are ints, so a swap on one side would go unnoticed by
// the size checks.
void write_zone_direction(lumo::ItemWriter& w, int32_t code, const ZoneDirection& z) {
  w.put_int(code);
  w.put_int(z.zone_id);
  w.put_int(z.direction_id);
}

ZoneDirection read_zone_direction(lumo::ItemReader& r) {
  ZoneDirection z;
  z.zone_id = r.get_int();
  z.direction_id = r.get_int();
  return z;
}

// Unlike the dial-up service there is no pool name: sessions_limit follows cost_param directly.
// The two readers are therefore not interchangeable, though the end of the record is the same.
void write_tel_service(lumo::ItemWriter& w, const TelService& s) {
  w.put_int(kTelService);
  w.put_int(s.service_id);
  w.put_int(s.cost_param);
  w.put_int(s.sessions_limit);
  write_cost_table(w, s.cost_table);
  radius_feed::write_attributes(w, s.attributes);
}

TelService read_tel_service(lumo::ItemReader& r) {
  TelService s;
  s.service_id = r.get_int();
  s.cost_param = r.get_int();
  s.sessions_limit = r.get_int();
  s.cost_table = read_cost_table(r);
  s.attributes = radius_feed::read_attributes(r);
  return s;
}

// With no names the command is still two items, the code and a 0.
void write_realms(lumo::ItemWriter& w, const Realms& realms) {
  w.put_int(kRealms);
  w.put_int(count_of(realms.names.size()));
  for (const std::string& name : realms.names) w.put_string(name);
}

Realms read_realms(lumo::ItemReader& r) {
  Realms realms;
  for (int32_t n = r.get_int(); n > 0; --n) realms.names.push_back(r.get_string());
  return realms;
}

// Four items after the code, with the name between the id and the address.
void write_named_pool(lumo::ItemWriter& w, const NamedPool& p) {
  w.put_int(kNamedPool);
  w.put_int(p.pool_id);
  w.put_string(p.name);
  w.put_int(p.ip);
  w.put_int(p.mask);
}

NamedPool read_named_pool(lumo::ItemReader& r) {
  NamedPool p;
  p.pool_id = r.get_int();
  p.name = r.get_string();
  p.ip = r.get_int();
  p.mask = r.get_int();
  return p;
}

// The pool is named by its string alone; the id that write_named_pool sends is not part of this
// command.
void write_pool_erase(lumo::ItemWriter& w, const PoolName& p) {
  w.put_int(kNamedPoolErase);
  w.put_string(p.name);
}

PoolName read_pool_erase(lumo::ItemReader& r) { return PoolName{r.get_string()}; }

// Only the code is put here. The record's layout belongs to radius_upload, so a change to it there
// changes this command too.
void write_session(lumo::ItemWriter& w, const AcctSession& s) {
  w.put_int(kSession);
  radius_upload::write_session_record(w, s);
}

AcctSession read_session(lumo::ItemReader& r) { return radius_upload::read_session_record(r); }

// The attribute list is written for both codes, so the erase command is at least three items:
// code, service id and count.
void write_ip_traffic_service(lumo::ItemWriter& w, int32_t code, const IpTrafficService& s) {
  w.put_int(code);
  w.put_int(s.service_id);
  radius_feed::write_attributes(w, s.attributes);
}

IpTrafficService read_ip_traffic_service(lumo::ItemReader& r) {
  IpTrafficService s;
  s.service_id = r.get_int();
  s.attributes = radius_feed::read_attributes(r);
  return s;
}

void write_command(lumo::ItemWriter& w, int32_t code) { w.put_int(code); }

int32_t read_command(lumo::ItemReader& r) { return r.get_int(); }

// Codes that share a layout end in the same alternative of data, so code is kept beside it: an
// IpGroup alone does not tell adding from removing. A new command needs a case here, a type in the
// variant and an overload in write.
Command read_payload(int32_t code, lumo::ItemReader& r) {
  Command c;
  c.code = code;
  switch (code) {
    case kNas: c.data = read_nas(r); break;
    case kNasErase:
    case kDialupLinkErase:
    case kTelLinkErase:
    case kTelCountsReset: c.data = read_id(r); break;
    case kAccount: c.data = read_account(r); break;
    case kIpGroup:
    case kIpGroupRemove: c.data = read_ip_group(r); break;
    case kTimeRange: c.data = read_time_range(r); break;
    case kDialupService: c.data = read_dialup_service(r); break;
    case kDialupLink: c.data = read_dialup_link(r); break;
    case kTelLink: c.data = read_tel_link(r); break;
    case kDirection:
    case kDirectionUpdate: c.data = read_direction(r); break;
    case kZoneDirection:
    case kZoneDirectionErase: c.data = read_zone_direction(r); break;
    case kTelService: c.data = read_tel_service(r); break;
    case kRealms: c.data = read_realms(r); break;
    case kNamedPool: c.data = read_named_pool(r); break;
    case kNamedPoolErase: c.data = read_pool_erase(r); break;
    case kSession: c.data = read_session(r); break;
    case kIpTrafficService:
    case kIpTrafficServiceErase: c.data = read_ip_traffic_service(r); break;
    // data stays monostate and nothing is read. If such a code did come with items, the next
    // read_command would take the first of them as a code.
    default: break;  // 17 and the codes without items
  }
  return c;
}

Command read_next(lumo::ItemReader& r) {
  const int32_t code = read_command(r);
  return read_payload(code, r);
}

void write(lumo::ItemWriter& w, const Command& c) {
  struct Writer {
    lumo::ItemWriter& w;
    int32_t code;
    void operator()(const std::monostate&) const { write_command(w, code); }
    void operator()(const Nas& x) const { write_nas(w, x); }
    void operator()(const Id& x) const { write_id(w, code, x.id); }
    void operator()(const Account& x) const { write_account(w, x); }
    void operator()(const IpGroup& x) const { write_ip_group(w, code, x); }
    void operator()(const TimeRange& x) const { write_time_range(w, x); }
    void operator()(const DialupService& x) const { write_dialup_service(w, x); }
    void operator()(const DialupLink& x) const { write_dialup_link(w, x); }
    void operator()(const TelLink& x) const { write_tel_link(w, x); }
    void operator()(const Direction& x) const { write_direction(w, code, x); }
    void operator()(const ZoneDirection& x) const { write_zone_direction(w, code, x); }
    void operator()(const TelService& x) const { write_tel_service(w, x); }
    void operator()(const Realms& x) const { write_realms(w, x); }
    void operator()(const NamedPool& x) const { write_named_pool(w, x); }
    void operator()(const PoolName& x) const { write_pool_erase(w, x); }
    void operator()(const AcctSession& x) const { write_session(w, x); }
    void operator()(const IpTrafficService& x) const { write_ip_traffic_service(w, code, x); }
  };
  // visit needs an overload for each alternative, so a type added to the variant without one here
  // does not compile.
  std::visit(Writer{w, c.code}, c.data);
}

}  // namespace radius_feed
