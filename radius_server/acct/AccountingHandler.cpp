// The packet side of accounting: the request's checks, its login and the record.
#include "radius_server/acct/AccountingHandler.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "foundation/Logger.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/RequestLogin.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

constexpr int kStatusStart = 1;
constexpr int kStatusStop = 2;
constexpr int kStatusInterim = 3;
// Below this a setup time is no date: the NAS's clock was not set.
constexpr time_t kEarliestSetupTime = 86400;

// The first value whole, as received ("h323-call-origin=answer" keeps its name); "" when absent.
std::string whole_text(const RadiusPacket& p, int32_t vendor, int32_t attribute) {
  // Later values of the same attribute are ignored. The octets are copied as they stand, a zero
  // octet included, so a log line that prints the text with %s stops there.
  const RadiusPacket::Chain* c = p.values(vendor, attribute);
  if (!c) return {};
  const std::vector<uint8_t>& v = c->front();
  return std::string(v.begin(), v.end());
}

// A 4-octet value; 0 when absent or of another size.
int int_of(const RadiusPacket& p, int32_t attribute) {
  // A value above 2147483647 comes out negative; a caller for which that matters has to test for
  // it, as fill_acct_session does for the session time.
  uint32_t v = 0;
  if (p.get_int(radius::kVendorNone, attribute, &v) != 0) return 0;
  return static_cast<int>(v);
}

// --- reading an h323-setup-time ----------------------------------------------------------

struct Cursor {
  const char* p;
  const char* end;

  bool done() const { return p == end; }
  // Moves on only when the character matches, so a failed take can be followed by a try for
  // another one.
  bool take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // 1 to max_digits digits.
  bool number(int max_digits, int* out) {
    // Digits past max_digits stay unread: with a limit of 2, "123:" gives 12 and the caller's
    // take(':') then fails on the 3. The callers' limits of at most 6 digits also keep n far from
    // overflow.
    int n = 0, digits = 0;
    while (p != end && digits < max_digits && std::isdigit(static_cast<unsigned char>(*p))) {
      n = n * 10 + (*p++ - '0');
      ++digits;
    }
    *out = n;
    return digits > 0;
  }
  // May return an empty string; the caller's test of the word has to refuse it.
  std::string word() {
    const char* from = p;
    while (p != end && std::isalpha(static_cast<unsigned char>(*p))) ++p;
    return std::string(from, p);
  }
};

int month_of(const std::string& name) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The index counts from 0, as tm_mon does: "Mar" gives 2. Case does not matter here, while the
  // zone name must be in capitals.
  for (int i = 0; i < 12; ++i)
    if (strcasecmp(name.c_str(), kMonths[i]) == 0) return i;
  return -1;
}

// "[*.]HH:MM:SS[.mmm] UTC|GMT Www Mmm DD YYYY": false for anything else.
bool read_setup_time(const std::string& text, time_t* out) {
  Cursor c{text.data(), text.data() + text.size()};
  // At most one leading mark is skipped, and nothing of it is passed on to the caller.
  if (!c.take('*')) (void)c.take('.');
  tm t{};
  int ignored = 0;
  if (!c.number(2, &t.tm_hour) || !c.take(':') || !c.number(2, &t.tm_min) || !c.take(':') ||
      !c.number(2, &t.tm_sec))
    return false;
  // The fraction has to be well formed but is dropped: the result has whole seconds.
  if (c.take('.') && !c.number(6, &ignored)) return false;
  if (!c.take(' ')) return false;
  // Only names for UTC pass, because the fields go to timegm without any offset.
  const std::string zone = c.word();
  if (zone != "UTC" && zone != "GMT") return false;
  // The weekday only has to be three letters long; it is not compared with the date.
  if (!c.take(' ') || c.word().size() != 3 || !c.take(' ')) return false;
  t.tm_mon = month_of(c.word());
  int day = 0, year = 0;
  // Exactly one space is taken before the day, so "Mar 5" and "Mar 05" pass but "Mar  5" does not.
  if (t.tm_mon < 0 || !c.take(' ') || !c.number(2, &day) || !c.take(' ') || !c.number(4, &year)) return false;
  while (c.take(' ')) {
  }
  if (!c.done()) return false;
  // Second 60 is let through for a leap second, and timegm carries it: 12:30:60 becomes 12:31:00.
  // Day 31 passes for every month here; the comparison after timegm catches the short ones.
  if (t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60 || day < 1 || day > 31 || year < 1970) return false;
  t.tm_mday = day;
  t.tm_year = year - 1900;
  // timegm reads the fields as UTC, so the time zone of the process does not shift the result, as
  // it would with mktime.
  const time_t when = timegm(&t);
  tm back{};
  // timegm moves Feb 31 on to March: a date that does not come back as given is no date.
  if (when == static_cast<time_t>(-1) || !gmtime_r(&when, &back) || back.tm_mday != day) return false;
  *out = when;
  return true;
}

// --- the three packets ------------------------------------------------------------------

// The request's login, callback and realm steps applied; ENOENT when it has none.
int plain_login(RadiusServer* server, const RadiusPacket& request, const char* calling_line, std::string* login) {
  // User-Name wins when both attributes are present. Only the case is folded here; the callers run
  // callback_and_realm afterwards, which therefore looks up the realm of such a login in lower
  // case.
  std::string text;
  if (request.has(radius::kVendorNone, radius::kUserName)) {
    text = whole_text(request, radius::kVendorNone, radius::kUserName);
  } else if (request.has(radius::kVendorNone, radius::kCallingStationId)) {
    text = whole_text(request, radius::kVendorNone, radius::kCallingStationId);
    if (calling_line) log_message(server, 7, calling_line, text.c_str());
  } else {
    return ENOENT;
  }
  *login = lower_octets(std::move(text));
  return 0;
}

void callback_and_realm(RadiusServer* server, std::string* login) {
  std::string callback;
  split_callback(server, *login, login, &callback);
  *login = drop_internal_realm(server, *server->cache(), *login, "Acct-Start: User <%s>");
}

int start_packet(RadiusServer* server, const RadiusPacket& request, AcctSession& record) {
  log_message(server, 7, "Acct-Start packet");
  // fill_acct_session does not touch framed_ip, so it is read here; 0 when the request has none.
  record.framed_ip = int_of(request, radius::kFramedIpAddress);
  record.login.clear();

  const std::string origin = request.get_text(radius::kVendorCisco, radius::kH323CallOrigin);
  bool rewritten = false;
  if (!origin.empty()) {
    const std::string remote = request.get_text(radius::kVendorCisco, radius::kH323RemoteAddress);
    const char* missing = nullptr;
    // Each direction needs its own flag: with only kAcctRewriteOriginate set, an "answer" call
    // leaves missing null and takes its login from User-Name as usual.
    if (origin == "originate" && (server->flags & kAcctRewriteOriginate)) {
      missing = "Rewrite_login_originate option set, but no h323_remote_address attribute in packet.";
    } else if (origin == "answer" && (server->flags & kAcctRewriteAnswer)) {
      missing = "Rewrite_login_answer option set, but no h323_remote_address attribute in packet.";
    }
    // missing does two jobs: non-null means that a rewrite applies, and its text is logged only if
    // the remote address turns out to be empty. In that case the packet is refused and User-Name
    // is not tried.
    if (missing) {
      if (remote.empty()) {
        log_message(server, 3, "%s", missing);
        return ENOENT;
      }
      record.login = remote;  // as the NAS wrote it: not lower-cased
      rewritten = true;
    }
  }
  if (!rewritten && plain_login(server, request, nullptr, &record.login) != 0) {
    log_message(server, 4, "No User-Name or Calling-Station-ID in packet");
    return ENOENT;
  }
  // Runs for a rewritten login too, so a colon or an at-sign in the remote address is treated as
  // in a User-Name.
  callback_and_realm(server, &record.login);
  record.status = kStatusStart;
  (void)fill_acct_session(request, &record);
  return acct_start(server, record);
}

int interim_packet(RadiusServer* server, const RadiusPacket& request, AcctSession& record) {
  log_message(server, 7, "Acct-Interim-Update packet");
  // No login at all: a known session is still updated; an unknown one finds no user.
  if (plain_login(server, request, "Acct-Update: User [Calling-Station-ID]: <%s>", &record.login) == 0)
    callback_and_realm(server, &record.login);
  // The status and the attributes have to be in the record before it goes to acct_interim.
  record.status = kStatusInterim;
  (void)fill_acct_session(request, &record);
  return acct_interim(server, record);
}

// Unlike the other two packets, a Stop derives no login: acct_stop gets the record with the login
// untouched, beside the session ID set by the handler.
int stop_packet(RadiusServer* server, const RadiusPacket& request, AcctSession& record) {
  log_message(server, 7, "Acct-Stop packet");
  record.status = kStatusStop;
  (void)fill_acct_session(request, &record);
  return acct_stop(server, record);
}

}  // namespace

int setup_time_of(const std::string& text, time_t now) {
  const size_t eq = text.find('=');
  time_t when = 0;
  // "h323-setup-time=*14:05:09.123 UTC Tue Mar 5 2024" is read from after the equals sign and
  // gives 1709647509. A text that cannot be read, a time in the first day of 1970 or one that does
  // not fit an int gives now instead.
  if (!read_setup_time(eq == std::string::npos ? text : text.substr(eq + 1), &when) || when < kEarliestSetupTime ||
      when > INT_MAX)
    return static_cast<int>(now);
  return static_cast<int>(when);
}

// A missing attribute sets its field to 0 or to empty text, except setup_time, which then keeps
// its value. Login, status, session ID, time and the NAS's name and address are the caller's to
// set; session ID and time must be there before the call, as they are used here. The result is 0
// in every case, which is why the callers drop it.
int fill_acct_session(const RadiusPacket& request, AcctSession* record) {
  record->service_type = int_of(request, radius::kServiceType);
  record->delay = int_of(request, radius::kAcctDelayTime);
  record->framed_protocol = int_of(request, radius::kFramedProtocol);
  record->nas_port = int_of(request, radius::kNasPort);
  record->nas_port_type = int_of(request, radius::kNasPortType);
  record->session_time = int_of(request, radius::kAcctSessionTime);
  // An Acct-Session-Time of 4294967295 arrives as -1; the cast in the log line turns it back into
  // the number the NAS sent.
  if (record->session_time < 0) {
    // Past the int the core keeps: no length at all rather than a negative one.
    log_message_src(4, "RADIUS Acct", "Acct-Session-Time %u out of range for session <%s>, taken as 0",
                    static_cast<unsigned>(record->session_time), record->session_id.c_str());
    record->session_time = 0;
  }
  record->in_octets = int_of(request, radius::kAcctInputOctets);
  record->out_octets = int_of(request, radius::kAcctOutputOctets);
  record->in_packets = int_of(request, radius::kAcctInputPackets);
  record->out_packets = int_of(request, radius::kAcctOutputPackets);

  record->called = whole_text(request, radius::kVendorNone, radius::kCalledStationId);
  record->calling = whole_text(request, radius::kVendorNone, radius::kCallingStationId);
  const int32_t cisco = radius::kVendorCisco;
  record->h323_remote_address = whole_text(request, cisco, radius::kH323RemoteAddress);
  record->h323_conf_id = whole_text(request, cisco, radius::kH323ConfId);
  record->h323_setup_time = whole_text(request, cisco, radius::kH323SetupTime);
  record->h323_call_origin = whole_text(request, cisco, radius::kH323CallOrigin);
  record->h323_call_type = whole_text(request, cisco, radius::kH323CallType);
  record->h323_connect_time = whole_text(request, cisco, radius::kH323ConnectTime);
  record->h323_disconnect_time = whole_text(request, cisco, radius::kH323DisconnectTime);
  record->h323_disconnect_cause = whole_text(request, cisco, radius::kH323DisconnectCause);
  record->h323_gw_id = whole_text(request, cisco, radius::kH323GwId);
  // The fallback for an unreadable time is the record's own time, or the clock when that is 0.
  if (request.has(cisco, radius::kH323SetupTime))
    record->setup_time = setup_time_of(record->h323_setup_time, record->time ? record->time : time(nullptr));
  // The size is that of the whole value, so it also counts octets that %s does not show after a
  // zero octet.
  if (request.has(cisco, radius::kH323DisconnectCause))
    log_message_src(7, "RADIUS Acct", "h323_disconnect_cause:<%s> size:<%d>", record->h323_disconnect_cause.c_str(),
                    static_cast<int>(record->h323_disconnect_cause.size()));
  else
    log_message_src(7, "RADIUS Acct", "No h323_disconnect_cause in packet!");
  // Cleared first, so that a record filled twice keeps nothing from the earlier request.
  record->attributes.clear();
  request.export_attrs(&record->attributes);
  return 0;
}

int handle_accounting_request(RadiusServer* server, const RadiusPacket& request, RadiusPacket* /*reply*/,
                              const std::string& nas_name, const sockaddr_in& sender) {
  if (request.code != radius::kAccountingRequest || !request.has(radius::kVendorNone, radius::kAcctStatusType) ||
      !request.has(radius::kVendorNone, radius::kAcctSessionId))
    return EBADMSG;
  uint32_t status = 0;
  // A status that cannot be read as a number is an error here, whereas int_of would turn it into
  // 0.
  if (int rc = request.get_int(radius::kVendorNone, radius::kAcctStatusType, &status)) return rc;

  AcctSession record;
  record.session_id = whole_text(request, radius::kVendorNone, radius::kAcctSessionId);
  log_message(server, 7, "Acct packet with session ID: %s", record.session_id.c_str());
  record.time = static_cast<int>(time(nullptr));
  record.nas_address = static_cast<int>(sender.sin_addr.s_addr);
  record.nas_name = nas_name;
  switch (status) {
    case kStatusStart: return start_packet(server, request, record);
    case kStatusStop: return stop_packet(server, request, record);
    case kStatusInterim: return interim_packet(server, request, record);
    default: return EINVAL;  // Accounting-On/Off and the rest: no reply
  }
}
