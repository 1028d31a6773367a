#pragma once
// The process-wide log: three streams (critical, main, debug) chosen by level, a level
// prefix and a time stamp on every line, and the most severe lines handed to the mail sink.
// Thread-safety: any thread may log. A line is composed on the caller's stack and each of its
// streams gets it by write(2), done before the call returns, so a kill right after loses
// nothing. A log file is opened O_APPEND, so a write lands whole, never interleaved; lines that
// meet at one file go out together in one write (Batch), and kept lines (dispatch_lines) to a
// terminal or /dev/null in one write too. Standard error, which may be a pipe or a socket,
// takes its lines one at a time. Replacing a file keeps the stream's descriptor: the
// new file is dup3()ed onto it under stream_mu_, so a writer never meets a closed or reused
// descriptor. Created on first use; never deleted by the registry. After destroy() lines go to
// standard error.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Module.h"
#include "foundation/SmtpLogger.h"

class Logger : public Module {
 public:
  static constexpr int kMailOnly = -1;
  static constexpr int kDefaultLevel = 3;

  // The singleton, created on first use; null once destroy() ran.
  static Logger* instance();
  // Writes the logger's final statistics, closes its files and clears the singleton.
  static void destroy();

  // Counts and routes one composed line (source, ": ", text). 0, or ENOMEM.
  int dispatch(int level, std::string_view text);
  // The same for a line already written out whole: level prefix, time stamp, the text from
  // text_at on, then a newline (how log_message hands its lines over). 0, or ENOMEM.
  int dispatch_line(int level, std::string_view line, size_t text_at);
  // dispatch_line for each of lines (in text), in order; each file gets those of its lines
  // in one write. 0, or ENOMEM.
  struct KeptLine {
    int level;
    size_t at;  // the line is text[at, at + size)
    size_t size;
    size_t text_at;
  };
  int dispatch_lines(const std::vector<KeptLine>& lines, std::string_view text);

  // Index 0..2 critical, 3..6 main, 7 debug. Returns the stream, now on the new file, or
  // null. The logger writes its descriptor directly: nothing is to be written through it.
  FILE* open_stream(int index, const std::string& path, bool enable);
  // Reopens the streams from their stored paths, keeping each enabled flag.
  void reopen();

  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }

  int set_mail_relay(const std::string& host);
  int set_mail_recipient(const std::string& to);
  int set_mail_sender(const std::string& from);
  int set_mail_fqdn(const std::string& helo);
  SmtpLogger* mail_sink() { return mail_.get(); }

  // Prefix of a level line; the mail-only level uses the program's service name.
  static std::string prefix(int level);
  static void set_service_name(const std::string& name);

  std::string path(int index) const;
  bool enabled(int index) const;

  ~Logger() override;

 private:
  Logger();

  enum StreamIndex { kCritical, kMain, kDebug, kStreams };
  // The lines for one regular file that come while another thread writes to it go out
  // together in the next write(2), by one of their threads; each returns once the write that
  // holds its line is done. (The kernel writes one file one write at a time anyway.)
  struct Batch {
    void write(int fd, std::string_view line);

    std::atomic_flag pending_lock;  // a spin lock: held for an append or a swap only
    uint64_t collecting = 1;        // guarded by pending_lock: the number of the batch in pending
    std::string pending;            // guarded by pending_lock
    std::atomic<bool> writing{false};
    std::atomic<uint64_t> last_written{0};
    std::atomic<uint32_t> releases{0};  // counts the ends of writing, for a thread that sleeps
    std::string out;                    // the batch being written: the writing thread's alone
  };
  struct Stream {
    // What a line is written to: the descriptor, and how (see out_word_of).
    std::atomic<uint64_t> out;
    Batch batch;
    std::atomic<bool> enabled{false};  // the debug stream is always written
    FILE* file = stderr;               // guarded by stream_mu_; owns out's descriptor unless stdio's
    std::string path;                  // guarded by stream_mu_
  };
  static int stream_of(int index);

  mutable std::mutex stream_mu_;
  std::unique_ptr<SmtpLogger> mail_;
  Stream streams_[kStreams];
  std::atomic<int> level_{kDefaultLevel};
};

// While one lives on a thread, that thread's lines are composed (time stamp and all) but
// handed to the logger only when the outermost one goes, in their order: a thread holding a
// lock that others wait for writes no file under it. A line of level 0..2 is not held: it
// goes out at once with those kept before it. Not for long scopes: a kill loses the lines
// kept so far.
class DeferredLines {
 public:
  DeferredLines();
  ~DeferredLines();
  DeferredLines(const DeferredLines&) = delete;
  DeferredLines& operator=(const DeferredLines&) = delete;
};

// Logs one line whose source is the holder's name. 0, or ENOMEM.
int log_message(const NameHolder* source, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with the source given as text.
int log_message_src(int level, const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vlog_message_src(int level, const char* source, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
