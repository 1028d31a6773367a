#pragma once
// One LUMO connection on either side: the socket, an optional TLS layer, a 64 KiB I/O
// buffer, the packet being received and the packet being built. It sends and receives whole
// packets and reads and writes the data items of remote calls.
// Not thread-safe: one thread at a time (a session thread or a client's worker); an owner
// that writes from another thread serialises the calls itself.
// The client form dials (the socket comes from set_fd); the server form owns an accepted
// socket. It knows nothing of the session it carries: a function module's handler asks the
// core for that (lumo_session in core/rpc/LumoModuleAbi.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/LumoItems.h"
#include "lumo/packet/LumoPacket.h"
#include "lumo/packet/LumoWire.h"

typedef struct ssl_st SSL;

class LumoConn final : public lumo::ItemReader, public lumo::ItemWriter {
 public:
  // Client form: no socket yet.
  LumoConn();
  // Server form: owns fd from here on.
  explicit LumoConn(int fd);
  ~LumoConn();
  LumoConn(const LumoConn&) = delete;
  LumoConn& operator=(const LumoConn&) = delete;

  // The socket. set_fd adopts a connected socket, closing any earlier one with its TLS
  // layer and clearing the flags, packets and SSL mode. close drops TLS and the socket.
  int fd() const { return fd_; }
  void set_fd(int fd);
  void close();
  // Drops the TLS layer (a close_notify unless broken), keeping the socket. TLS reads ahead,
  // so whatever the peer sent after it is gone: only for a close.
  void end_tls() { drop_ssl(); }
  // Gives the socket up to the caller, who closes it; TLS must be ended first.
  int release_fd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool server_form() const { return server_form_; }

  uint32_t flags() const { return flags_; }
  bool broken() const { return (flags_ & lumo::kFlagBroken) != 0; }
  // The system error of the last failed receive or write; 0 when the peer closed.
  int last_errno() const { return last_errno_; }
  int ssl_mode() const { return ssl_mode_; }

  // Transport. read returns the bytes read: n unless the peer closed or failed (through TLS
  // when attached). write returns n, or fewer and sets kFlagSocketError on a failure.
  size_t read(void* buffer, size_t n);
  size_t write(const void* buffer, size_t n);
  // 0 readable (at once while TLS holds bytes it read ahead), ETIMEDOUT nothing within
  // timeout_ms or interrupted, -EINVAL an error or hang-up without readable data, -errno
  // when the wait itself fails (-EBADF without a socket).
  [[nodiscard]] int wait_readable(int timeout_ms = 1000);

  // Plain reads ahead: one receive takes what has come, up to kReadAhead bytes, and the next
  // packets are served from it. Off by default and after set_fd, so a packet read before TLS
  // starts never takes the first bytes of the handshake; the owner turns it on once the login
  // settled a plain connection. EINVAL with TLS attached.
  static constexpr size_t kReadAhead = 4096;
  [[nodiscard]] int set_read_ahead(bool on);
  bool read_ahead() const { return ahead_ != nullptr; }

  // The longest wait for a whole packet, and for each read or write on the socket (which
  // bounds the TLS handshake too); 0, the default, waits forever. Once it passes, the receive
  // fails as a broken connection (kFlagSocketError, last_errno() ETIMEDOUT). Kept across
  // set_fd.
  void set_reply_timeout(int timeout_ms);
  int reply_timeout() const { return reply_timeout_ms_; }

  // Packets. recv_packet is one receive step into in_packet(): 0, ETIMEDOUT, or EINVAL with
  // kFlagReadError (short read, bad header, bad attributes) or kFlagSocketError (the wait
  // failed). recv_loop repeats it while it times out and returns 0; failures stay in the
  // flags. recv_data_packet clears the in packet and receives one: its error, or EBADMSG
  // when it is not 0xC8. Past the reply time-out both stop: ETIMEDOUT from recv_data_packet.
  [[nodiscard]] int recv_packet();
  int recv_loop();
  [[nodiscard]] int recv_data_packet();
  // 0, ENOMEM when the packet is longer than kBufferSize (nothing sent), EPIPE when the
  // write failed or was short (kFlagSocketError set).
  [[nodiscard]] int send_packet(const LumoPacket& packet);
  // 0xC0 with the challenge, 0xC8 with status 4, 0xCB with status 6. True when every byte was
  // written. A pending out packet is left as it is.
  bool send_hello(std::span<const uint8_t, lumo::kChallengeSize> challenge);
  bool send_end_of_call();
  bool send_terminate();
  // Clears both packets and the pending state.
  void reset();

  LumoPacket& in_packet() { return in_; }
  const LumoPacket& out_packet() const { return out_; }
  bool out_pending() const { return pending_out_; }

  // Data items. The first put starts a 0xC8 out packet; a put that would take the packet past
  // kMaxPacket flushes it first. Puts throw as an int: EINVAL for an item over kMaxItem
  // (nothing is sent or added), EPIPE when the flush they started failed. try_put_string
  // returns the code instead. Nothing is sent until a flush.
  void put_int(int32_t value) override;
  void put_int64(int64_t value) override;
  void put_double(double value) override;
  void put_byte(uint8_t value) override;
  void put_string(std::string_view text) override;
  [[nodiscard]] int try_put_string(std::string_view text);
  // Sends the pending out packet and clears it: 0 (also with nothing pending), ENOMEM when it
  // is longer than kBufferSize (dropped, nothing sent); throws EPIPE as an int when the write
  // failed.
  int flush() override;

  // The next item of the in packet; when all have been read, first recv_data_packet. An int
  // must be 4 bytes, an 8-byte item 8, a byte 1. Errors: ENOENT no item left (an empty 0xC8), EINVAL
  // wrong size or a broken receive, EBADMSG the next packet is not 0xC8. get_int and
  // get_string throw them as an int; the others return them (0 success).
  int32_t get_int() override;
  [[nodiscard]] int get_int64(int64_t* value) override;
  [[nodiscard]] int get_double(double* value) override;
  [[nodiscard]] int get_byte(uint8_t* value) override;
  std::string get_string() override;
  [[nodiscard]] int get_vector(std::vector<uint8_t>* bytes) override;
  [[nodiscard]] int get_blob(std::unique_ptr<uint8_t[]>* bytes, size_t* size);

  // TLS (lumo/LumoSsl.h). ssl_attach(mode): modes 1 and 2 attach a TLS object on the
  // process's server context (server form) or client context (client form, made from the
  // system store when lumo_ssl_init_client has not run); EINVAL for another mode, without a
  // socket or a context, when already attached or reading ahead. The client form checks the certificate
  // against the TCP peer's IP address unless ssl_connect names the host.
  // ssl_accept and ssl_connect attach, then run their side of the handshake: 0, EINVAL when
  // the attach failed or the name cannot be checked, EACCES when the handshake failed (the
  // connection is then unusable; it never falls back to plain). ssl_connect's peer_name is the
  // dialled name or IP address; empty is the peer's IP address. The OpenSSL error queue is
  // left for the caller to print.
  [[nodiscard]] int ssl_attach(int mode);
  [[nodiscard]] int ssl_accept(int mode);
  [[nodiscard]] int ssl_connect(int mode, const std::string& peer_name = {});

 private:
  const LumoAttr* next_item(int* error);
  void begin_out();
  void put_item(const void* data, size_t size);
  int send_serialized(const LumoPacket& packet);
  int recv_within_limit();
  size_t read_plain(uint8_t* out, size_t n);
  void drop_ssl();

  bool pending_out_ = false;
  size_t out_length_ = 0;  // out_.length() while pending_out_, kept so a put costs O(1)
  int ssl_mode_ = lumo::kSslNone;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;  // kBufferSize bytes
  std::unique_ptr<uint8_t[]> ahead_;   // kReadAhead bytes while reading ahead; [ahead_pos_, ahead_end_) unread
  size_t ahead_pos_ = 0;
  size_t ahead_end_ = 0;
  LumoPacket in_;
  LumoPacket out_;
  bool server_form_ = false;
  uint32_t flags_ = 0;
  int last_errno_ = 0;
  int reply_timeout_ms_ = 0;
};
