/*
 * Turns authorisation records and accounting sessions into SQL value tuples on the caller's
 * thread, queues them, and inserts them from one writer thread. add puts a tuple in the queue of
 * its kind under mu_; run swaps both queues out and releases the mutex before write sends them, so
 * adders can go on during a slow statement. added_ and done_ count rows in and out, which is what
 * drain compares. stop sets stopping_, after which add refuses rows and run makes a last pass over
 * what was queued.
 */
#include "core/engine/radius/RadiusRowWriter.h"

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <exception>
#include <unordered_set>
#include <utility>

#include "core/data/DBAccess.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "RadiusRows";
constexpr size_t kShortText = 255;      // the VARBINARY(255) columns
constexpr size_t kAttributes = 65535;   // a BLOB
// Attempts in total, the first included. With a second's pause before each retry, a statement that
// keeps failing holds the writer for two seconds plus the time of its attempts.
constexpr int kTries = 3;

// The rows are built by appending: a request's thread builds one for every accounting packet.
void put_quoted(std::string* row, std::string_view text, size_t limit = kShortText) {
  // Cut to the column's size first (a strict server refuses longer).
  if (text.size() > limit) text = text.substr(0, limit);
  // The limit was applied to the raw text. Escaping may make the literal longer, but the server
  // undoes it, so the stored value still fits; a cut after escaping could split an escape
  // sequence.
  row->push_back('\'');
  append_escaped_sql(row, text);
  row->push_back('\'');
}

// As "%d" (and "%u" for an unsigned value) would print it.
template <class Int>
void put_number(std::string* row, Int value) {
  // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to its end pointer.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  row->append(text, end);
}

// ",value" for each, the first too.
template <class... Int>
void put_numbers(std::string* row, Int... values) {
  ((row->push_back(','), put_number(row, values)), ...);
}

// add_session must append its values in exactly this order. The list is also split at its commas
// by session_update_tail, so the names stand without spaces.
const char kSessionColumns[] =
    "handle,account_id,link_id,time,setup_time,framed_ip,delay,session_id,nas_port,nas_port_type,login,"
    "service_type,framed_protocol,nas_address,nas_name,status,in_packets,in_octets,out_packets,out_octets,"
    "session_time,called,calling,h323_remote_address,h323_conf_id,h323_setup_time,h323_call_origin,h323_call_type,"
    "h323_connect_time,h323_disconnect_time,h323_disconnect_cause,h323_gw_id,zone_id,direction_id,attributes";

// Derives the update clause from the column list, so a column added there is updated too. The
// columns handle,account_id,link_id would give
// account_id=VALUES(account_id),link_id=VALUES(link_id).
std::string session_update_tail() {
  std::string tail = " ON DUPLICATE KEY UPDATE ";
  std::string_view cols = kSessionColumns;
  bool first = true;
  while (!cols.empty()) {
    const size_t comma = cols.find(',');
    const std::string_view col = cols.substr(0, comma);
    cols = comma == std::string_view::npos ? std::string_view{} : cols.substr(comma + 1);
    if (col == "handle") continue;
    tail += (first ? "" : ",") + std::string(col) + "=VALUES(" + std::string(col) + ")";
    first = false;
  }
  return tail;
}

}  // namespace

// A number counts only together with its vendor: attribute 1 is held back under vendor 311 but
// kept under vendor 0.
bool RadiusRowWriter::secret_attribute(int32_t vendor, int32_t attribute) {
  if (vendor == 0)
    // User-Password, CHAP-Password, CHAP-Challenge, EAP-Message, Message-Authenticator.
    return attribute == 2 || attribute == 3 || attribute == 60 || attribute == 79 || attribute == 80;
  if (vendor == 311)
    // MS-CHAP: responses, errors, password changes, challenges and the keys derived.
    switch (attribute) {
      case 1: case 2: case 3: case 4: case 5: case 6: case 11: case 12: case 16: case 17: case 25: case 26: case 27:
        return true;
      default:
        return false;
    }
  return false;
}

std::string RadiusRowWriter::stored_attributes(const std::vector<radius_upload::Attr>& attrs) {
  std::string out;
  for (const radius_upload::Attr& a : attrs) {
    if (secret_attribute(a.vendor, a.attribute)) continue;
    put_number(&out, a.vendor);
    out.push_back(':');
    put_number(&out, a.attribute);
    out.push_back('=');
    out.append(reinterpret_cast<const char*>(a.value.data()), a.value.size());
    out += '\n';
  }
  return out;
}

// The thread starts in the body, when the mutex, the conditions and the queues that run uses have
// been constructed.
RadiusRowWriter::RadiusRowWriter(DBAccess* dba, Limits limits) : dba_(dba), limits_(limits) {
  thread_ = std::thread([this] { run(); });
}

RadiusRowWriter::~RadiusRowWriter() { stop(); }

// The order of the values must match the column list of auth_head in run.
bool RadiusRowWriter::add_auth_log(const radius_upload::AuthLogRecord& rec) {
  std::string row = "(";
  put_number(&row, rec.time);
  row.push_back(',');
  put_quoted(&row, rec.login);
  row.push_back(',');
  put_quoted(&row, rec.nas_name);
  put_numbers(&row, rec.reply_code, rec.accepted);
  row.push_back(',');
  put_quoted(&row, stored_attributes(rec.attributes), kAttributes);
  row.push_back(')');
  return add(std::move(row), false);
}

bool RadiusRowWriter::add_session(int32_t handle, const radius_upload::AcctSession& s) {
  // The counters arrive in signed fields but are unsigned: an in_octets of -1 is written as
  // 4294967295.
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  std::string row = "(";
  row.reserve(512);
  put_number(&row, handle);
  put_numbers(&row, s.account_id, s.link_id, s.time, s.setup_time, s.framed_ip, s.delay);
  row.push_back(',');
  put_quoted(&row, s.session_id);
  put_numbers(&row, s.nas_port, s.nas_port_type);
  row.push_back(',');
  put_quoted(&row, s.login);
  put_numbers(&row, s.service_type, s.framed_protocol, s.nas_address);
  row.push_back(',');
  put_quoted(&row, s.nas_name);
  put_numbers(&row, s.status, u(s.in_packets), u(s.in_octets), u(s.out_packets), u(s.out_octets),
              u(s.session_time));
  // These texts follow the order of the columns from called to h323_gw_id; moving one here without
  // its column would store it under another name.
  for (const std::string* text : {&s.called, &s.calling, &s.h323_remote_address, &s.h323_conf_id, &s.h323_setup_time,
                                  &s.h323_call_origin, &s.h323_call_type, &s.h323_connect_time,
                                  &s.h323_disconnect_time, &s.h323_disconnect_cause, &s.h323_gw_id}) {
    row.push_back(',');
    put_quoted(&row, *text);
  }
  put_numbers(&row, s.zone_id, s.direction_id);
  row.push_back(',');
  put_quoted(&row, stored_attributes(s.attributes), kAttributes);
  row.push_back(')');
  return add(std::move(row), true, handle);
}

bool RadiusRowWriter::add(std::string row, bool session, int32_t handle) {
  std::unique_lock<std::mutex> lock(mu_);
  // Also true on stop, so that waiting adders wake at once instead of sitting out their timeout;
  // the stopping_ test after the wait then turns them away. Rows the writer has already taken no
  // longer count against max_queued.
  const auto has_room = [this] {
    return stopping_ || auth_rows_.size() + session_rows_.size() < limits_.max_queued;
  };
  if (!room_.wait_for(lock, std::chrono::milliseconds(limits_.wait_full_ms), has_room) || stopping_) {
    lock.unlock();
    const uint64_t n = ++dropped_;
    // Once, then every 1000th, so a stalled database does not flood the log too.
    if (n == 1 || n % 1000 == 0) log_message_src(3, kSource, "Row queue full: %" PRIu64 " rows dropped", n);
    return false;
  }
  if (session) {
    session_rows_.push_back(std::move(row));
    // Pushed in step with the row, since keep_last_rows pairs the two vectors by index.
    session_handles_.push_back(handle);
  } else {
    auth_rows_.push_back(std::move(row));
  }
  ++added_;
  wake_.notify_one();
  return true;
}

void RadiusRowWriter::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // Fixed at entry, so rows added later do not prolong the wait: with added_ at 10 and done_ at 7
  // it returns once done_ reaches 10. Rows that add refused are in neither count.
  const uint64_t target = added_;
  room_.wait(lock, [&] { return done_ >= target; });
}

void RadiusRowWriter::stop() {
  {
    // The flag changes under the mutex so that a thread between testing its condition and going to
    // sleep cannot miss the wake-up.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  // The join waits for the last pass of run. A second call, such as the destructor's after an
  // explicit stop, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

bool RadiusRowWriter::write(const std::string& head, const std::string& tail, std::vector<std::string>& rows,
                            const char* what) {
  size_t at = 0;
  bool all = true;
  while (at < rows.size() && !giving_up_) {
    std::string stmt = head;
    size_t n = 0;
    // The first row is taken whatever its size, so a row larger than batch_bytes goes out alone
    // and the loop moves on. The head counts towards the size; the commas and the tail do not.
    for (; at + n < rows.size() && (n == 0 || stmt.size() + rows[at + n].size() < limits_.batch_bytes); ++n) {
      if (n) stmt += ',';
      stmt += rows[at + n];
    }
    stmt += tail;
    // The rows are the NAS's texts: the log line names the table and the count only.
    const std::string log_text = format_string("INSERT INTO %s: %zu rows", what, n);
    bool ok = false;
    for (int attempt = 0; attempt < kTries && !ok; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::seconds(1));
      try {
        SQLResult r;
        dba_->exec(stmt, &r, log_text.c_str());
        ok = true;
      } catch (const OBX::DBAError& e) {
        log_message_src(3, kSource, "Writing %zu rows of %s failed: %s", n, what, e.message().c_str());
      } catch (const std::exception& e) {
        log_message_src(3, kSource, "Writing %zu rows of %s failed: %s", n, what, e.what());
      }
    }
    if (ok) {
      written_ += n;
    } else {
      dropped_ += n;
      all = false;
    }
    at += n;
    if (!ok) {
      // Stopping: each statement left would take its tries too, minutes with the database gone.
      std::lock_guard<std::mutex> g(mu_);
      // Once true it stays true, because stopping_ is not reset and the loop ends. A later call of
      // write then skips its loop and drops its rows without trying.
      giving_up_ = stopping_;
    }
  }
  if (giving_up_ && at < rows.size()) {
    log_message_src(3, kSource, "Stopping: %zu rows of %s not written", rows.size() - at, what);
    dropped_ += rows.size() - at;
    all = false;
  }
  return all;
}

// For the handles 5, 7, 5 the first row is left out, the other two move to the front in their
// order, and 1 is returned.
size_t RadiusRowWriter::keep_last_rows(std::vector<std::string>& rows, const std::vector<int32_t>& handles) {
  // Each row replaces its session's row whole: of one handle's rows taken together only the
  // last is written (a session's Start, its updates and its Stop often come in one batch).
  std::unordered_set<int32_t> seen;
  seen.reserve(handles.size());
  std::vector<bool> last(rows.size());
  // Walking from the back, the first insert of a handle succeeds at its last row; its earlier rows
  // find the handle already there.
  for (size_t i = rows.size(); i-- > 0;) last[i] = seen.insert(handles[i]).second;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (last[i]) {
      // A row already in its place is not moved onto itself.
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
  const size_t superseded = rows.size() - kept;
  rows.resize(kept);
  return superseded;
}

void RadiusRowWriter::run() {
  const std::string auth_head =
      "INSERT INTO radius_auth_log(time,login,nas_name,reply_code,accepted,attributes) VALUES ";
  const std::string session_head = std::string("INSERT INTO radius_sessions(") + kSessionColumns + ") VALUES ";
  const std::string session_tail = session_update_tail();
  std::vector<std::string> auth, sessions;
  std::vector<int32_t> handles;
  for (;;) {
    bool last = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !auth_rows_.empty() || !session_rows_.empty(); });
      // The swap hands the queues the vectors cleared at the end of the last pass and takes the
      // full ones, so the mutex is held only briefly.
      auth.swap(auth_rows_);
      sessions.swap(session_rows_);
      handles.swap(session_handles_);
      // Read under the same lock as the swap: if stopping_ is set here, add lets no further row
      // in, and this batch is the last.
      last = stopping_;
    }
    room_.notify_all();
    // Counted before keep_last_rows shortens the list. Superseded rows are finished too, and
    // without them done_ would stay behind added_ and drain would not return.
    const size_t n = auth.size() + sessions.size();
    if (!auth.empty()) write(auth_head, "", auth, "radius_auth_log");
    // A batch may hold a session's start and its updates: its last row stands for them all.
    if (!sessions.empty()) {
      // Superseded rows share the fate of their batch: they count as written if every statement
      // succeeded, and as dropped if one failed.
      const size_t superseded = keep_last_rows(sessions, handles);
      (write(session_head, session_tail, sessions, "radius_sessions") ? written_ : dropped_) += superseded;
    }
    auth.clear();
    sessions.clear();
    handles.clear();
    {
      std::lock_guard<std::mutex> g(mu_);
      // Raised only after the writes, so drain does not return while its rows are still being
      // sent.
      done_ += n;
      if (last && auth_rows_.empty() && session_rows_.empty()) {
        room_.notify_all();
        return;
      }
    }
    room_.notify_all();
  }
}
