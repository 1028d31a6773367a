// Load for the whole RADIUS server (scripts/bench-radius.sh): NAS requests to 127.0.0.1 from
// several connected UDP sockets, one thread each, sent with sendmmsg and read with recvmmsg.
// Every answer is checked: its Identifier must be one in flight, its code the one expected
// (Access-Accept, Accounting-Response) and its Response Authenticator right (RFC 2865 3).
//
//   radius_load --mode pap|chap|acct --port P --secret S [--users 10000] [--first 1]
//               [--user-prefix user] [--password-prefix pass] [--framed-base A.B.C.D]
//               [--sockets 8] [--inflight 32] [--rate REQUESTS_PER_S] [--seconds 10]
//               [--warmup 1] [--timeout-ms 1000] [--host 127.0.0.1] [--seed 1]
//
// Closed loop (no --rate): each socket keeps --inflight requests out and sends the next when
// an answer comes. Open loop (--rate): the sockets together send that many requests a second,
// paced by the monotonic clock, whatever comes back. pap and chap log user<N> in with
// pass<N> (N from --first, round robin over --users); acct runs sessions of a Start, 8
// Interim-Updates and a Stop, one packet of a session out at a time, for logins
// <user-prefix><N> (with --framed-base, Framed-IP-Address base + N - first).
//
// Counted over --seconds after --warmup: answers per second, the latency of those answers
// (p50, p99, in µs), drops (requests of the window unanswered after --timeout-ms) and bad
// answers. One line:
//   radius_load mode=pap requests_per_s=N p50_us=N p99_us=N drops=N bad=N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoadTools.h"
#include "platform/Socket.h"
#include "radius_server/codec/RadiusCrypto.h"

namespace {

using load_tools::now_s;
using load_tools::parse_double;
using load_tools::parse_u64;

enum class Mode { kPap, kChap, kAcct };

constexpr uint8_t kAccessRequest = 1, kAccessAccept = 2, kAccountingRequest = 4, kAccountingResponse = 5;
constexpr uint8_t kUserName = 1, kUserPassword = 2, kChapPassword = 3, kNasIpAddress = 4, kNasPort = 5,
                  kFramedIpAddress = 8, kAcctStatusType = 40, kAcctDelayTime = 41, kAcctInputOctets = 42,
                  kAcctOutputOctets = 43, kAcctSessionId = 44, kAcctSessionTime = 46, kChapChallenge = 60;
constexpr int kInterims = 8;     // per session, between its Start and its Stop
constexpr int kBatch = 64;       // datagrams per sendmmsg / recvmmsg
constexpr size_t kMaxDatagram = 4096;

struct Options {
  Mode mode = Mode::kPap;
  const char* mode_name = "pap";
  std::string host = "127.0.0.1";
  int port = 0;
  std::string secret;
  uint32_t users = 10000;
  uint32_t first = 1;
  std::string user_prefix = "user";
  std::string password_prefix = "pass";
  uint32_t framed_base = 0;  // host order; 0: no Framed-IP-Address
  int sockets = 8;
  int inflight = 32;
  double rate = 0;  // 0: closed loop
  double seconds = 10;
  double warmup = 1;
  int timeout_ms = 1000;
  uint64_t seed = 1;
};

[[noreturn]] void usage(const char* why) {
  fprintf(stderr,
          "radius_load: %s\nusage: radius_load --mode pap|chap|acct --port P --secret S [--users N] [--first N]\n"
          "       [--user-prefix T] [--password-prefix T] [--framed-base A.B.C.D] [--sockets N] [--inflight N]\n"
          "       [--rate REQUESTS_PER_S] [--seconds S] [--warmup S] [--timeout-ms N] [--host 127.0.0.1]"
          " [--seed N]\n",
          why);
  exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) usage(("no value for " + key).c_str());
    const char* v = argv[++i];
    uint64_t n = 0;
    const bool is_num = parse_u64(v, &n);
    auto need = [&](bool ok) {
      if (!ok) usage(("bad value for " + key + ": " + v).c_str());
    };
    if (key == "--mode") {
      const std::string m = v;
      need(m == "pap" || m == "chap" || m == "acct");
      o.mode = m == "pap" ? Mode::kPap : m == "chap" ? Mode::kChap : Mode::kAcct;
      o.mode_name = m == "pap" ? "pap" : m == "chap" ? "chap" : "acct";
    } else if (key == "--host") {
      o.host = v;
    } else if (key == "--port") {
      need(is_num && n >= 1 && n <= 65535);
      o.port = static_cast<int>(n);
    } else if (key == "--secret") {
      o.secret = v;
    } else if (key == "--users") {
      need(is_num && n >= 1 && n <= 100000000);
      o.users = static_cast<uint32_t>(n);
    } else if (key == "--first") {
      need(is_num && n <= 100000000);
      o.first = static_cast<uint32_t>(n);
    } else if (key == "--user-prefix") {
      o.user_prefix = v;
    } else if (key == "--password-prefix") {
      o.password_prefix = v;
    } else if (key == "--framed-base") {
      in_addr a{};
      need(inet_pton(AF_INET, v, &a) == 1);
      o.framed_base = ntohl(a.s_addr);
    } else if (key == "--sockets") {
      need(is_num && n >= 1 && n <= 256);
      o.sockets = static_cast<int>(n);
    } else if (key == "--inflight") {
      need(is_num && n >= 1 && n <= 128);
      o.inflight = static_cast<int>(n);
    } else if (key == "--rate") {
      need(parse_double(v, &o.rate, false));
    } else if (key == "--seconds") {
      need(parse_double(v, &o.seconds, false));
    } else if (key == "--warmup") {
      need(parse_double(v, &o.warmup, true));
    } else if (key == "--timeout-ms") {
      need(is_num && n >= 1 && n <= 60000);
      o.timeout_ms = static_cast<int>(n);
    } else if (key == "--seed") {
      need(is_num);
      o.seed = n;
    } else {
      usage(("unknown option " + key).c_str());
    }
  }
  if (o.port == 0 || o.secret.empty()) usage("--port and --secret are required");
  if (o.secret.size() > 128) usage("--secret longer than 128 octets");
  if (o.user_prefix.size() + o.password_prefix.size() > 100) usage("prefixes too long");
  return o;
}

// xorshift64*: request authenticators and CHAP challenges need not be secret here, only fresh.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = next();
      memcpy(out + i, &v, std::min<size_t>(8, n - i));
    }
  }
};

// One request being built: header, then attributes.
class Builder {
 public:
  Builder(uint8_t code, uint8_t id, const uint8_t authenticator[16]) {
    b_.reserve(256);
    b_.push_back(code);
    b_.push_back(id);
    b_.push_back(0);
    b_.push_back(0);
    b_.insert(b_.end(), authenticator, authenticator + 16);
  }
  void bytes(uint8_t type, const void* data, size_t n) {
    b_.push_back(type);
    b_.push_back(static_cast<uint8_t>(n + 2));
    const auto* p = static_cast<const uint8_t*>(data);
    b_.insert(b_.end(), p, p + n);
  }
  void text(uint8_t type, const std::string& s) { bytes(type, s.data(), s.size()); }
  void u32(uint8_t type, uint32_t v) {
    const uint32_t n = htonl(v);
    bytes(type, &n, 4);
  }
  std::vector<uint8_t>& finish() {
    b_[2] = static_cast<uint8_t>(b_.size() >> 8);
    b_[3] = static_cast<uint8_t>(b_.size());
    return b_;
  }

 private:
  std::vector<uint8_t> b_;
};

// RFC 2865 5.2.
std::vector<uint8_t> hide_password(const std::string& secret, const uint8_t authenticator[16],
                                   const std::string& password) {
  std::vector<uint8_t> out((password.size() + 15) / 16 * 16, 0);
  if (out.empty()) out.resize(16, 0);
  memcpy(out.data(), password.data(), password.size());
  const uint8_t* prev = authenticator;
  for (size_t i = 0; i < out.size(); i += 16) {
    uint8_t md[16];
    if (radius::md5({radius::bytes_of(secret), radius::ByteSpan(prev, 16)}, md) != 0) abort();
    for (int j = 0; j < 16; ++j) out[i + j] ^= md[j];
    prev = out.data() + i;
  }
  return out;
}

struct Slot {
  bool busy = false;
  uint8_t id = 0;
  uint8_t authenticator[16] = {};
  double sent_at = 0;
  bool counted = false;  // sent inside the window
  // acct: the session and how far it got (0 Start, 1..8 Interim, 9 Stop).
  uint64_t session = 0;
  int step = 0;
  uint32_t user = 0;
};

struct Result {
  uint64_t answered = 0, drops = 0, bad = 0, sent = 0, slipped = 0;
  std::vector<uint32_t> latencies_us;
};

class Worker {
 public:
  Worker(const Options& o, int index, double t0) : o_(o), index_(index), t0_(t0), rng_{o.seed * 7919 + index + 1} {
    window_start_ = t0 + o.warmup;
    window_end_ = window_start_ + o.seconds;
    user_ = static_cast<uint32_t>(index) * (o.users / static_cast<uint32_t>(o.sockets) + 1) % o.users;
    slots_.resize(o.rate > 0 ? 256 : static_cast<size_t>(o.inflight));
    for (int& s : slot_of_id_) s = -1;
  }

  // port: the source port, 0 for any. False with errno set.
  bool connect_socket(uint16_t port) {
    fd_ = platform::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return false;
    const int buf = 4 << 20;
    (void)setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    (void)setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o_.port));
    inet_pton(AF_INET, o_.host.c_str(), &to.sin_addr);
    return connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }

  void run() {
    if (o_.rate > 0)
      open_loop();
    else
      closed_loop();
  }

  Result result;

 private:
  bool in_window(double t) const { return t >= window_start_ && t < window_end_; }

  uint32_t next_user() {
    const uint32_t u = o_.first + user_;
    user_ = (user_ + 1) % o_.users;
    return u;
  }

  // A free Identifier; false when all 256 are out.
  bool take_id(int slot, uint8_t* id) {
    for (int i = 0; i < 256; ++i) {
      const uint8_t c = next_id_++;
      if (slot_of_id_[c] < 0) {
        slot_of_id_[c] = slot;
        *id = c;
        return true;
      }
    }
    return false;
  }

  // The slot's next request into out; false when no Identifier is free.
  bool build(int slot_index, std::vector<uint8_t>* out) {
    Slot& s = slots_[slot_index];
    if (!take_id(slot_index, &s.id)) return false;
    s.busy = true;
    const uint32_t nas_ip = INADDR_LOOPBACK;
    if (o_.mode == Mode::kAcct) {
      if (s.step == 0) {
        // The run's start in the id: a session a run left open (restored by the next server) is
        // not started again by the next run.
        s.session = (static_cast<uint64_t>(run_stamp_) << 32) | (static_cast<uint64_t>(index_) << 24) |
                    (++sessions_ & 0xFFFFFF);
        s.user = next_user();
      }
      // RFC 2866: the authenticator is MD5 over the packet with 16 zero octets, then the secret.
      const uint8_t zero[16] = {};
      Builder b(kAccountingRequest, s.id, zero);
      b.text(kUserName, o_.user_prefix + std::to_string(s.user));
      b.u32(kNasIpAddress, nas_ip);
      b.u32(kNasPort, static_cast<uint32_t>(slot_index));
      if (o_.framed_base) b.u32(kFramedIpAddress, o_.framed_base + (s.user - o_.first));
      const uint32_t status = s.step == 0 ? 1 : s.step <= kInterims ? 3 : 2;
      b.u32(kAcctStatusType, status);
      b.u32(kAcctDelayTime, 0);
      char sid[32];
      snprintf(sid, sizeof sid, "%016" PRIx64, s.session);
      b.text(kAcctSessionId, sid);
      if (status != 1) {
        b.u32(kAcctSessionTime, static_cast<uint32_t>(s.step) * 60);
        b.u32(kAcctInputOctets, static_cast<uint32_t>(s.step) * 100000);
        b.u32(kAcctOutputOctets, static_cast<uint32_t>(s.step) * 1000000);
      }
      *out = b.finish();
      uint8_t md[16];
      if (radius::md5({*out, radius::bytes_of(o_.secret)}, md) != 0) abort();
      memcpy(out->data() + 4, md, 16);
      memcpy(s.authenticator, md, 16);
    } else {
      rng_.fill(s.authenticator, 16);
      Builder b(kAccessRequest, s.id, s.authenticator);
      const uint32_t u = next_user();
      b.text(kUserName, o_.user_prefix + std::to_string(u));
      const std::string password = o_.password_prefix + std::to_string(u);
      if (o_.mode == Mode::kPap) {
        const std::vector<uint8_t> hidden = hide_password(o_.secret, s.authenticator, password);
        b.bytes(kUserPassword, hidden.data(), hidden.size());
      } else {
        // RFC 1994: the response is MD5 over the CHAP identifier, the secret and the challenge.
        uint8_t challenge[16], chap[17];
        rng_.fill(challenge, 16);
        chap[0] = s.id;
        if (radius::md5({radius::ByteSpan(chap, 1), radius::bytes_of(password), radius::ByteSpan(challenge, 16)},
                        chap + 1) != 0)
          abort();
        b.bytes(kChapPassword, chap, sizeof chap);
        b.bytes(kChapChallenge, challenge, sizeof challenge);
      }
      b.u32(kNasIpAddress, nas_ip);
      b.u32(kNasPort, static_cast<uint32_t>(slot_index));
      *out = b.finish();
    }
    return true;
  }

  // Sends what is queued; a datagram the kernel refuses counts as unanswered when its time comes.
  void flush_sends() {
    size_t done = 0;
    while (done < pending_.size()) {
      const size_t n = std::min<size_t>(pending_.size() - done, kBatch);
      mmsghdr msgs[kBatch] = {};
      iovec iov[kBatch];
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {pending_[done + i].data(), pending_[done + i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = sendmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      done += r > 0 ? static_cast<size_t>(r) : 1;
    }
    pending_.clear();
  }

  void send_slot(int slot_index, double t) {
    std::vector<uint8_t> d;
    if (!build(slot_index, &d)) {
      if (in_window(t)) ++result.slipped;
      return;
    }
    Slot& s = slots_[slot_index];
    s.sent_at = now_s();
    s.counted = in_window(s.sent_at);
    if (s.counted) ++result.sent;
    pending_.push_back(std::move(d));
  }

  void release(Slot& s) {
    slot_of_id_[s.id] = -1;
    s.busy = false;
  }

  // The answer's checks; true when it is the one awaited, right.
  bool check(const uint8_t* d, size_t n, const Slot& s) const {
    if (n < 20) return false;
    const size_t len = (static_cast<size_t>(d[2]) << 8) | d[3];
    if (len < 20 || len > n) return false;
    const uint8_t want = o_.mode == Mode::kAcct ? kAccountingResponse : kAccessAccept;
    if (d[0] != want) return false;
    uint8_t md[16];
    if (radius::md5({radius::ByteSpan(d, 4), radius::ByteSpan(s.authenticator, 16), radius::ByteSpan(d + 20, len - 20),
                     radius::bytes_of(o_.secret)},
                    md) != 0)
      return false;
    return memcmp(md, d + 4, 16) == 0;
  }

  // Reads the answers there are, waiting up to wait_s for the first (ppoll: an answer ends the
  // wait at once, so its latency is not the sender's sleep); each one's slot is released and,
  // in the closed loop, sends its next request.
  void read_answers(double wait_s, bool resend) {
    pollfd p = {fd_.get(), POLLIN, 0};
    timespec ts;
    wait_s = std::max(0.0, wait_s);
    ts.tv_sec = static_cast<time_t>(wait_s);
    ts.tv_nsec = static_cast<long>((wait_s - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ppoll(&p, 1, &ts, nullptr) <= 0) return;
    static thread_local std::vector<uint8_t> bufs(kBatch * kMaxDatagram);
    for (;;) {
      mmsghdr msgs[kBatch] = {};
      iovec iov[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs.data() + static_cast<size_t>(i) * kMaxDatagram, kMaxDatagram};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = recvmmsg(fd_.get(), msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (r <= 0) return;
      const double t = now_s();
      for (int i = 0; i < r; ++i) {
        const uint8_t* d = static_cast<const uint8_t*>(iov[i].iov_base);
        const size_t n = msgs[i].msg_len;
        if (n < 2) continue;
        const int slot_index = slot_of_id_[d[1]];
        // An answer to nothing out: a late one for a request given up. Not this run's.
        if (slot_index < 0) continue;
        Slot& s = slots_[slot_index];
        const bool ok = check(d, n, s);
        if (s.counted) {
          if (ok) {
            ++result.answered;
            result.latencies_us.push_back(static_cast<uint32_t>((t - s.sent_at) * 1e6));
          } else {
            ++result.bad;
          }
        }
        release(s);
        if (o_.mode == Mode::kAcct) s.step = s.step > kInterims ? 0 : s.step + 1;
        if (resend && t < window_end_) send_slot(slot_index, t);
      }
      if (r < kBatch) return;
    }
  }

  // Requests out longer than the time-out: dropped; in the closed loop their slot goes on.
  void expire(double t, bool resend) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (!s.busy || t - s.sent_at < o_.timeout_ms / 1000.0) continue;
      if (s.counted) ++result.drops;
      release(s);
      // A session whose packet went unanswered starts again.
      s.step = 0;
      if (resend && t < window_end_) send_slot(static_cast<int>(i), t);
    }
  }

  bool any_busy() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
  }

  // Until the window's end; then the answers still due, up to the time-out.
  void drain() {
    const double deadline = now_s() + o_.timeout_ms / 1000.0 + 0.05;
    while (any_busy() && now_s() < deadline) {
      read_answers(0.005, false);
      expire(now_s(), false);
    }
    expire(1e300, false);
  }

  void closed_loop() {
    for (int i = 0; i < o_.inflight; ++i) send_slot(i, now_s());
    flush_sends();
    double last_expire = now_s();
    while (now_s() < window_end_) {
      read_answers(0.01, true);
      const double t = now_s();
      if (t - last_expire > 0.05) {
        expire(t, true);
        last_expire = t;
      }
      flush_sends();
    }
    drain();
  }

  void open_loop() {
    const double per_request_s = static_cast<double>(o_.sockets) / o_.rate;
    // The sockets' schedules interleave rather than send at the same instants.
    const double start = t0_ + per_request_s * index_ / o_.sockets;
    uint64_t due_sent = 0;
    int slot = 0;
    double last_expire = now_s();
    while (now_s() < window_end_) {
      const double t = now_s();
      const uint64_t due = t < start ? 0 : static_cast<uint64_t>((t - start) / per_request_s) + 1;
      // A sender that fell behind catches up a batch at most; the rest is given up.
      if (due > due_sent + kBatch) {
        if (in_window(t)) result.slipped += due - due_sent - kBatch;
        due_sent = due - kBatch;
      }
      while (due_sent < due) {
        for (int k = 0; k < 256 && slots_[slot].busy; ++k) slot = (slot + 1) % 256;
        send_slot(slot, t);
        slot = (slot + 1) % 256;
        ++due_sent;
      }
      flush_sends();
      const double next = start + static_cast<double>(due_sent) * per_request_s;
      // Answers until the next request is due.
      do {
        read_answers(std::min(next, window_end_) - now_s(), false);
      } while (now_s() < next && now_s() < window_end_);
      if (t - last_expire > 0.05) {
        expire(t, false);
        last_expire = t;
      }
    }
    drain();
  }

  const Options& o_;
  int index_;
  double t0_;
  double window_start_ = 0, window_end_ = 0;
  Rng rng_;
  platform::UniqueFd fd_;
  std::vector<Slot> slots_;
  int slot_of_id_[256];
  uint8_t next_id_ = 0;
  uint32_t user_ = 0;
  uint64_t sessions_ = 0;
  uint32_t run_stamp_ = static_cast<uint32_t>(time(nullptr));
  std::vector<std::vector<uint8_t>> pending_;
};

uint32_t percentile(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  in_addr dst{};
  // Load goes to this machine only.
  if (inet_pton(AF_INET, o.host.c_str(), &dst) != 1 || ntohl(dst.s_addr) != INADDR_LOOPBACK)
    usage("the destination must be 127.0.0.1");

  const double t0 = now_s() + 0.05;
  // The sockets on neighbouring source ports: the server's SO_REUSEPORT sockets share
  // senders by address + port, so each gets its share (random ports leave some idle).
  std::vector<std::unique_ptr<Worker>> workers;
  srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  for (int attempt = 0;; ++attempt) {
    // After 20 ports runs in use: any ports.
    const int base = attempt < 20 ? 20000 + rand() % (40000 - o.sockets) : 0;
    bool all = true;
    workers.clear();
    for (int i = 0; i < o.sockets && all; ++i) {
      workers.push_back(std::make_unique<Worker>(o, i, t0));
      if (workers.back()->connect_socket(static_cast<uint16_t>(base ? base + i : 0))) continue;
      if (base == 0 || errno != EADDRINUSE) {
        perror("radius_load: socket");
        return 1;
      }
      all = false;
    }
    if (all) break;
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  for (std::thread& t : threads) t.join();

  Result all;
  for (auto& w : workers) {
    all.answered += w->result.answered;
    all.drops += w->result.drops + w->result.slipped;
    all.bad += w->result.bad;
    all.sent += w->result.sent;
    all.latencies_us.insert(all.latencies_us.end(), w->result.latencies_us.begin(), w->result.latencies_us.end());
  }
  const uint32_t p50 = percentile(all.latencies_us, 0.50);
  const uint32_t p99 = percentile(all.latencies_us, 0.99);
  printf("radius_load mode=%s requests_per_s=%.0f p50_us=%" PRIu32 " p99_us=%" PRIu32 " drops=%" PRIu64
         " bad=%" PRIu64 "\n",
         o.mode_name, static_cast<double>(all.answered) / o.seconds, p50, p99, all.drops, all.bad);
  return 0;
}
