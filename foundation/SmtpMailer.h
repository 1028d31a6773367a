#pragma once
// A minimal SMTP client: one MIME message (base64 UTF-8 subject and text, an optional
// attachment) through a relay. Re-entrant: each call has its own socket.
#include <cstddef>
#include <mutex>
#include <netinet/in.h>
#include <string>

#include "foundation/MailEnvelope.h"

// Receives until len bytes are in buf, an error, or the peer closes; never negative.
size_t recv_all(int sock, void* buf, size_t len, int flags);

// IPv4 address of host (null: any address; dotted: as it is; else the first answer of a
// look-up) and port. 0, or EINVAL when the host cannot be resolved.
[[nodiscard]] int resolve_addr(const char* host, int port, sockaddr_in* out);

// Appends the padded base64 of the bytes, without line breaks. Returns 0.
int base64_encode(const void* data, size_t len, std::string* out);

// Appends the MIME text of the mail (CRLF line ends, base64 folded at 76). Returns 0.
int build_mime(const MailEnvelope& mail, std::string* out);

// A stalled relay is given up after this long, at connect and at every step.
inline constexpr int kSmtpTimeoutMs = 60000;

// Ends a send in progress from another thread: its connect or its wait for the relay returns at
// once. Sticky until reset, so a send that starts after the abort returns at once too.
// Thread-safety: abort and aborted from any thread; reset and the send itself from the sender.
class SmtpAbort {
 public:
  SmtpAbort();
  ~SmtpAbort();
  SmtpAbort(const SmtpAbort&) = delete;
  SmtpAbort& operator=(const SmtpAbort&) = delete;

  void abort();
  bool aborted() const;
  void reset();
  // Readable once aborted: what the send's connect waits on besides its socket.
  int wake_fd() const { return pipe_[0]; }

 private:
  friend class SmtpAbortScope;
  // The send's socket, shut down by abort while it is attached.
  void attach(int fd);
  void detach();

  mutable std::mutex mu_;
  int fd_ = -1;           // guarded by mu_
  bool aborted_ = false;  // guarded by mu_
  int pipe_[2] = {-1, -1};
};

// 0 delivered; EPIPE the dialogue failed after the connection was made; EINVAL the relay
// could not be resolved or reached, or an address or name would break the dialogue;
// ECANCELED abort was called. An empty relay is 127.0.0.1, port 0 is 25.
[[nodiscard]] int smtp_send(const char* relay, const MailEnvelope& mail, int port, int timeout_ms = kSmtpTimeoutMs,
                            SmtpAbort* abort = nullptr);
