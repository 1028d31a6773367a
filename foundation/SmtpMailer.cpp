/*
 * Sends one mail over a plain SMTP connection and holds the socket, address and Base64 helpers it
 * needs. smtp_send checks the envelope, resolves the relay, connects and runs a fixed dialogue in
 * which each command waits for the reply to the one before. The message is built in memory when
 * the relay asks for it. Another thread can cut the work short through SmtpAbort, which wakes the
 * connect by a pipe and a later read or write by shutting the socket down.
 */
#include "foundation/SmtpMailer.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Logger.h"
#include "platform/Socket.h"

// A result below len means that the peer closed or an error came first; the bytes already read are
// in buf. An interrupted call is repeated.
size_t recv_all(int sock, void* buf, size_t len, int flags) {
  size_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < len) {
    const ssize_t n = recv(sock, p + got, len - got, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// A null host gives the wildcard address. A dotted IPv4 address is taken without a lookup, and for
// a name the first IPv4 result is used.
int resolve_addr(const char* host, int port, sockaddr_in* out) {
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (!host) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return 0;
  }
  if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return EINVAL;
  out->sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 in lines of 76 characters: a relay refuses lines over 998.
void base64_folded(const std::string& data, std::string* out) {
  std::string b64;
  base64_encode(data.data(), data.size(), &b64);
  // 200 characters become lines of 76, 76 and 48; the break goes before each line but the first,
  // so the caller adds the final one.
  for (size_t i = 0; i < b64.size(); i += 76) {
    if (i) out->append("\r\n");
    out->append(b64, i, 76);
  }
}

// Reads one whole reply: "NNN-" lines up to the final "NNN " (or bare "NNN") line.
// Returns the code of the final line, or -1 when the relay closed or stalled.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  int read_reply() {
    for (;;) {
      std::string line;
      if (!read_line(&line)) return -1;
      if (line.size() < 3) return -1;
      // In a reply of "250-first" and "250 last", the first line is skipped and the second gives 2
      // * 100 + 5 * 10 + 0 = 250.
      if (line.size() >= 4 && line[3] == '-') continue;
      if (!isdigit(static_cast<unsigned char>(line[0])) || !isdigit(static_cast<unsigned char>(line[1])) ||
          !isdigit(static_cast<unsigned char>(line[2])))
        return -1;
      return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    }
  }

 private:
  bool read_line(std::string* line) {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.erase(0, nl + 1);
        return true;
      }
      // One reply line may not grow without end.
      if (buf_.size() > 65536) return false;
      char chunk[512];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, n);
    }
  }

  int fd_;
  // Bytes received past the current line stay here for the next read, since one recv may bring
  // several lines.
  std::string buf_;
};

// The length is passed because the list may contain a NUL, which a string search would take for
// its end.
bool has_any(const std::string& s, const char* chars, size_t nchars) {
  for (char c : s)
    if (memchr(chars, c, nchars)) return true;
  return false;
}

// Text that would end a command line or an address early, or a header value.
bool unsafe_envelope(const MailEnvelope& m) {
  static const char kAddr[] = {'\r', '\n', '\0', '<', '>'};
  static const char kHeader[] = {'\r', '\n', '"'};
  // Subject, body and attachment data are not tested: build_mime writes them as Base64, which has
  // none of these characters.
  return has_any(m.to, kAddr, sizeof kAddr) || has_any(m.from, kAddr, sizeof kAddr) ||
         has_any(m.helo, kAddr, sizeof kAddr) || has_any(m.attach_name, kHeader, sizeof kHeader) ||
         has_any(m.attach_type, kHeader, sizeof kHeader);
}

bool dialogue(int fd, const MailEnvelope& mail) {
  // The reply expected before each step: greeting, HELO, MAIL FROM, RCPT TO, DATA and the message
  // itself. Step 5 sends nothing; its 250 is the relay's acceptance of the mail.
  static const int kExpected[] = {220, 250, 250, 250, 354, 250};
  ReplyReader reader(fd);
  for (int step = 0; step < 6; ++step) {
    if (reader.read_reply() != kExpected[step]) return false;
    char cmd[256];
    int n = 0;
    switch (step) {
      case 0: n = snprintf(cmd, sizeof cmd, "HELO %s\r\n", mail.helo.c_str()); break;
      case 1: n = snprintf(cmd, sizeof cmd, "MAIL FROM: <%s>\r\n", mail.from.c_str()); break;
      case 2: n = snprintf(cmd, sizeof cmd, "RCPT TO: <%s>\r\n", mail.to.c_str()); break;
      case 3: n = snprintf(cmd, sizeof cmd, "DATA\r\n"); break;
      case 4: {
        std::string data;
        build_mime(mail, &data);
        // A line with a single dot ends the message. Base64 has no dot, so the encoded body cannot
        // produce such a line.
        data.append("\r\n.\r\n");
        if (platform::send_all(fd, data.data(), data.size()) != 0) return false;
        continue;
      }
      default: continue;
    }
    // snprintf returns the full length even when it cuts the text, so an overlong command fails
    // here instead of going out truncated. For RCPT TO, 13 fixed characters leave room for an
    // address of 242.
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return false;
    if (platform::send_all(fd, cmd, n) != 0) return false;
  }
  return true;
}

}  // namespace

// Appends to out, keeping what is already there.
int base64_encode(const void* data, size_t len, std::string* out) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Four characters for each started group of three bytes: 5 bytes need (5 + 2) / 3 * 4 = 8.
  out->reserve(out->size() + (len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < len; i += 3) {
    // Three bytes form one 24-bit number, read as four 6-bit indexes: "Man" gives 19, 22, 5 and
    // 46, which is "TWFu".
    const uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out->push_back(kAlphabet[v >> 18 & 63]);
    out->push_back(kAlphabet[v >> 12 & 63]);
    out->push_back(kAlphabet[v >> 6 & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left; missing bits count as zero and '=' fills the group: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < len) {
    uint32_t v = p[i] << 16;
    if (i + 1 < len) v |= p[i + 1] << 8;
    out->push_back(kAlphabet[v >> 18 & 63]);
    out->push_back(kAlphabet[v >> 12 & 63]);
    out->push_back(i + 1 < len ? kAlphabet[v >> 6 & 63] : '=');
    out->push_back('=');
  }
  return 0;
}

int build_mime(const MailEnvelope& mail, std::string* out) {
  out->append("Subject:=?utf-8?B?");
  base64_encode(mail.subject.data(), mail.subject.size(), out);
  out->append("?=\r\n");
  log_message_src(7, "", "Sending email. Data <%s>", mail.body.c_str());
  // Without attachment data the name and type are ignored and the mail has a single part.
  const bool attach = !mail.attach_data.empty();
  if (attach) {
    // The separator lines begin with '-', which is not in the Base64 alphabet, so encoded content
    // cannot be mistaken for one.
    out->append("Content-Type: Multipart/Mixed; boundary=\"NextPart\"; charset=\"UTF-8\"\r\n");
    out->append("Mime-Version: 1.0\r\n\r\n");
    out->append("This is a multi-part message in MIME format.\r\n\r\n");
    out->append("--NextPart\r\n");
  }
  // In a plain mail these lines continue the mail's own header; with an attachment they are the
  // header of the first part.
  out->append("Content-Type: text/plain;charset=\"UTF-8\"\r\n");
  out->append("Content-Transfer-Encoding: base64\r\n\r\n");
  base64_folded(mail.body, out);
  out->append("\r\n\r\n");
  if (attach) {
    out->append("--NextPart\r\n");
    out->append("Content-Type: ").append(mail.attach_type).append(";charset=\"UTF-8\" name=\"");
    out->append(mail.attach_name).append("\"\r\n");
    out->append("Content-Transfer-Encoding: base64\r\n");
    out->append("Content-Disposition: attachment; filename=\"").append(mail.attach_name).append("\"\r\n\r\n");
    base64_folded(mail.attach_data, out);
    out->append("\r\n");
  }
  return 0;
}

SmtpAbort::SmtpAbort() {
  // Non-blocking, so that reset can read until the pipe is empty without hanging. If no pipe can
  // be made, abort can still shut down an attached socket.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

SmtpAbort::~SmtpAbort() {
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
}

void SmtpAbort::abort() {
  std::lock_guard<std::mutex> g(mu_);
  if (aborted_) return;
  aborted_ = true;
  // Wakes a connect; a socket past it wakes from its recv or send.
  if (pipe_[1] >= 0) {
    [[maybe_unused]] const ssize_t n = write(pipe_[1], "x", 1);
  }
  // Done under mu_, which detach also takes, so the descriptor cannot be closed and its number
  // reused in between.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool SmtpAbort::aborted() const {
  std::lock_guard<std::mutex> g(mu_);
  return aborted_;
}

// Empties the pipe as well as clearing the flag; a byte left over would wake the next connect.
void SmtpAbort::reset() {
  std::lock_guard<std::mutex> g(mu_);
  aborted_ = false;
  char buf[16];
  if (pipe_[0] >= 0)
    while (read(pipe_[0], buf, sizeof buf) > 0) {
    }
}

void SmtpAbort::attach(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  fd_ = fd;
  // Catches an abort that came after the connect finished but before the socket was known here.
  if (aborted_) shutdown(fd, SHUT_RDWR);
}

void SmtpAbort::detach() {
  std::lock_guard<std::mutex> g(mu_);
  fd_ = -1;
}

// The socket is known to the abort while the dialogue runs, and no longer before it closes.
class SmtpAbortScope {
 public:
  SmtpAbortScope(SmtpAbort* abort, int fd) : abort_(abort) {
    if (abort_) abort_->attach(fd);
  }
  ~SmtpAbortScope() {
    if (abort_) abort_->detach();
  }
  SmtpAbortScope(const SmtpAbortScope&) = delete;
  SmtpAbortScope& operator=(const SmtpAbortScope&) = delete;

 private:
  SmtpAbort* const abort_;
};

// Returns 0 once the relay has accepted the mail, EINVAL for a refused envelope, an unresolved
// relay or a failed connect, ECANCELED after an abort, and EPIPE when the dialogue fails.
int smtp_send(const char* relay, const MailEnvelope& mail, int port, int timeout_ms, SmtpAbort* abort) {
  const char* host = relay && *relay ? relay : "127.0.0.1";
  log_message_src(7, "", "Start sending email to <%s> using relay <%s>", mail.to.c_str(), host);
  sockaddr_in addr;
  if (unsafe_envelope(mail) || resolve_addr(host, port ? port : 25, &addr) != 0) {
    log_message_src(3, "", "Can't send email to <%s> using relay <%s>", mail.to.c_str(), host);
    return EINVAL;
  }
  if (abort && abort->aborted()) return ECANCELED;
  platform::UniqueFd fd;
  if (const int r = platform::tcp_connect(addr, timeout_ms, &fd, abort ? abort->wake_fd() : -1); r != 0)
    return r == ECANCELED ? ECANCELED : EINVAL;
  bool ok;
  {
    const SmtpAbortScope scope(abort, fd.get());
    ok = platform::set_io_timeout(fd.get(), timeout_ms) == 0 && dialogue(fd.get(), mail);
  }
  log_message_src(7, "", "Finish sending email to <%s> using relay <%s>", mail.to.c_str(), host);
  // An abort shows up in the dialogue as an ordinary socket failure, so the flag tells the two
  // apart. A mail accepted before the abort took effect still returns 0.
  if (!ok && abort && abort->aborted()) return ECANCELED;
  return ok ? 0 : EPIPE;
}
