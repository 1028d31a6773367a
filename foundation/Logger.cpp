#include "foundation/Logger.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "foundation/CpuRelax.h"
#include "foundation/LockSet.h"

namespace {

std::atomic<Logger*> g_logger{nullptr};
// Set while ~Logger runs, so its own final report still reaches its files.
std::atomic<Logger*> g_dying{nullptr};
std::atomic<bool> g_gone{false};
std::mutex g_create_mu;

std::mutex g_service_mu;
std::string g_service_name = "obx5_core";

const char* const kPrefixes[] = {"*EMERG : ", "*ALERT : ", "*CRIT  : ", " ERROR : ", " Warn  : ",
                                 " Notice: ", " Info  : ", "?Debug : ", "?Trace : ", "-Stats : "};

int clamp_level(int level) { return std::clamp(level, Logger::kMailOnly, 9); }

// A stream's out word: the descriptor in the low 32 bits, and how its lines are written. A
// write(2) to a regular file opened O_APPEND, or to a terminal, lands whole; one to a pipe or
// socket may be split and interleaved with others (a pipe keeps only up to PIPE_BUF whole),
// so those, and standard error whatever it is, go one at a time under g_serial_mu. The lines
// for a regular file are gathered (Logger::Batch). A terminal or /dev/null takes the lines
// kept together in one write (kWholeWrites): other character devices may keep a write as one
// record, and get a line a write.
constexpr uint64_t kSerialised = uint64_t{1} << 32;
constexpr uint64_t kBatched = uint64_t{1} << 33;
constexpr uint64_t kWholeWrites = uint64_t{1} << 34;
std::mutex g_serial_mu;

int fd_of(uint64_t out) { return static_cast<int>(out & 0xFFFFFFFF); }

uint64_t out_word_of(int fd) {
  struct stat st;
  const uint64_t how = fstat(fd, &st) != 0 ? kSerialised
                       : S_ISREG(st.st_mode) ? kBatched
                       : S_ISCHR(st.st_mode) ? (st.st_rdev == makedev(1, 3) || isatty(fd) ? kWholeWrites : 0)
                                             : kSerialised;
  return static_cast<uint32_t>(fd) | how;
}

const uint64_t kStderrOut = static_cast<uint32_t>(STDERR_FILENO) | kSerialised;

// All of data, in one write(2) unless the kernel takes less (a full disk, a signal in a long
// write); the rest follows. An error drops the rest, as a failed fwrite did.
void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A line to a stream that is not batched.
void write_unbatched(uint64_t out, std::string_view line) {
  std::unique_lock<std::mutex> lk(g_serial_mu, std::defer_lock);
  if (out & kSerialised) lk.lock();
  write_all(fd_of(out), line);
}

// "%b %d %X " for the current second, cached per thread: most lines share a second.
std::string_view time_stamp() {
  thread_local time_t last = -1;
  thread_local char buf[32];
  thread_local size_t len = 0;
  const time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    localtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%b %d %X ", &tm);
    last = now;
  }
  return {buf, len};
}

// One line as the streams get it: prefix, time stamp, source, ": ", the formatted text and
// "\n". Composed on the caller's stack, so a line costs no allocation unless it is long, and
// a line logged from a static destructor meets no thread_local buffer that is already gone.
class LineBuffer {
 public:
  // false when the format cannot be formatted; throws std::bad_alloc.
  bool compose(std::string_view prefix, std::string_view source, const char* format, va_list args) {
    const std::string_view stamp = time_stamp();
    text_at_ = prefix.size() + stamp.size();
    const size_t fixed = text_at_ + source.size() + 2;
    int n = -1;
    if (fixed < sizeof small_) {
      put_head(small_, prefix, stamp, source);
      va_list copy;
      va_copy(copy, args);
      n = vsnprintf(small_ + fixed, sizeof small_ - fixed, format, copy);
      va_end(copy);
      if (n < 0) return false;
      // Room for the newline in place of the terminating NUL.
      if (fixed + n < sizeof small_) {
        small_[fixed + n] = '\n';
        line_ = {small_, fixed + n + 1};
        return true;
      }
    } else {
      va_list copy;
      va_copy(copy, args);
      n = vsnprintf(nullptr, 0, format, copy);
      va_end(copy);
      if (n < 0) return false;
    }
    big_.resize(fixed + n + 1);
    put_head(big_.data(), prefix, stamp, source);
    va_list copy;
    va_copy(copy, args);
    vsnprintf(big_.data() + fixed, n + 1, format, copy);
    va_end(copy);
    big_[fixed + n] = '\n';
    line_ = big_;
    return true;
  }

  std::string_view line() const { return line_; }
  size_t text_at() const { return text_at_; }

 private:
  static void put_head(char* to, std::string_view prefix, std::string_view stamp, std::string_view source) {
    for (std::string_view part : {prefix, stamp, source, std::string_view(": ")}) {
      memcpy(to, part.data(), part.size());
      to += part.size();
    }
  }

  char small_[1024];
  std::string big_;
  std::string_view line_;
  size_t text_at_ = 0;
};

Logger* target() {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) return l;
  if (Logger* l = g_dying.load(std::memory_order_acquire)) return l;
  return Logger::instance();
}

constexpr int kLastCriticalLevel = 2;  // 0..2: the critical stream and the mail sink

// The lines a thread keeps while DeferredLines live on it: one text, and where each line is.
struct KeptLines {
  int depth = 0;
  std::string text;
  std::vector<Logger::KeptLine> lines;
};
thread_local KeptLines t_kept;
// Hands the kept lines to the logger, in their order.
void flush_kept();

int emit(int level, std::string_view source, const char* format, va_list args) {
  level = clamp_level(level);
  try {
    LineBuffer buf;
    // The source is written as it is: a '%' in a name is no conversion.
    if (Logger* l = target()) {
      if (!buf.compose(level >= 0 ? kPrefixes[level] : "", source, format, args)) return EINVAL;
      if (t_kept.depth > 0) {
        const size_t at = t_kept.text.size();
        t_kept.text.append(buf.line());
        t_kept.lines.push_back({level, at, buf.line().size(), buf.text_at()});
        // A critical line is never held back: it goes out now, after the lines kept before it.
        if (level <= kLastCriticalLevel) flush_kept();
        return 0;
      }
      return l->dispatch_line(level, buf.line(), buf.text_at());
    }
    // The logger is gone: keep the line visible on standard error.
    if (!buf.compose(Logger::prefix(level), source, format, args)) return EINVAL;
    write_unbatched(kStderrOut, buf.line());
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace

Logger* Logger::instance() {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) return l;
  std::lock_guard<std::mutex> g(g_create_mu);
  if (g_gone.load()) return nullptr;
  Logger* l = g_logger.load();
  if (!l) {
    l = new Logger();
    g_logger.store(l, std::memory_order_release);
  }
  return l;
}

void Logger::destroy() {
  Logger* l;
  {
    std::lock_guard<std::mutex> g(g_create_mu);
    g_gone.store(true);
    l = g_logger.exchange(nullptr);
  }
  delete l;
}

Logger::Logger() : Module("OBX5 Logger", "logger", kLockCache), mail_(std::make_unique<SmtpLogger>()) {
  for (Stream& st : streams_) st.out.store(kStderrOut);
}

Logger::~Logger() {
  // Final statistics first, while the files are still open; then nothing of ours is left
  // for the StatObject destructor to report.
  g_dying.store(this, std::memory_order_release);
  (on_final ? on_final : &StatObject::report_final)(this);
  on_final = [](StatObject*) { return 0; };
  {
    std::lock_guard<std::mutex> g(stream_mu_);
    for (Stream& st : streams_) {
      st.out.store(kStderrOut, std::memory_order_release);
      if (st.file != stderr && st.file != stdout) fclose(st.file);
      st.file = stderr;
    }
  }
  g_dying.store(nullptr, std::memory_order_release);
}

std::string Logger::prefix(int level) {
  level = clamp_level(level);
  if (level == kMailOnly) {
    std::lock_guard<std::mutex> g(g_service_mu);
    return g_service_name.substr(0, 16);
  }
  return kPrefixes[level];
}

void Logger::set_service_name(const std::string& name) {
  std::lock_guard<std::mutex> g(g_service_mu);
  g_service_name = name;
}

int Logger::stream_of(int index) {
  if (index < 0 || index > 7) return -1;
  if (index <= 2) return kCritical;
  if (index <= 6) return kMain;
  return kDebug;
}

namespace {

// A batch write takes a microsecond or two, less than a sleep and a wake-up: a thread spins
// this many rounds for its write before it sleeps.
constexpr int kSpins = 1000;

using obx5::cpu_relax;

class SpinGuard {
 public:
  // Held for an append or a swap only; a holder that lost its processor gets it back sooner
  // when the waiters yield theirs.
  explicit SpinGuard(std::atomic_flag& f) : f_(f) {
    while (f_.test_and_set(std::memory_order_acquire))
      for (int i = 0; f_.test(std::memory_order_relaxed); ++i)
        if (i < 100)
          cpu_relax();
        else
          sched_yield();
  }
  ~SpinGuard() { f_.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic_flag& f_;
};

}  // namespace

void Logger::Batch::write(int fd, std::string_view line) {
  uint64_t mine;
  {
    SpinGuard g(pending_lock);
    pending.append(line);
    mine = collecting;
  }
  for (int spins = 0; last_written.load(std::memory_order_acquire) < mine;) {
    const uint32_t seen = releases.load(std::memory_order_acquire);
    if (!writing.load(std::memory_order_relaxed) && !writing.exchange(true, std::memory_order_acquire)) {
      // No batch is being written, so none that holds our line is: ours is still collecting
      // unless the last writer finished it.
      if (last_written.load(std::memory_order_acquire) < mine) {
        {
          SpinGuard g(pending_lock);
          out.swap(pending);
          ++collecting;
        }
        write_all(fd, out);
        out.clear();
        last_written.store(mine, std::memory_order_release);
      }
      writing.store(false, std::memory_order_release);
      releases.fetch_add(1, std::memory_order_release);
      releases.notify_all();
      continue;
    }
    if (++spins < kSpins)
      cpu_relax();
    else if (writing.load(std::memory_order_acquire) && last_written.load(std::memory_order_acquire) < mine)
      releases.wait(seen, std::memory_order_acquire);
  }
}

int Logger::dispatch(int level, std::string_view text) {
  level = clamp_level(level);
  try {
    std::string line;
    const std::string_view prefix = level >= 0 ? kPrefixes[level] : "";
    line.reserve(prefix.size() + 16 + text.size() + 1);
    line.append(prefix).append(time_stamp());
    const size_t text_at = line.size();
    line.append(text).push_back('\n');
    return dispatch_line(level, line, text_at);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int Logger::dispatch_line(int level, std::string_view line, size_t text_at) {
  level = clamp_level(level);
  if (level >= 0 && level <= 3)
    count_error();
  else
    count_event();
  try {
    if (level >= 0) {
      auto write_to = [&](Stream& st) {
        const uint64_t out = st.out.load(std::memory_order_acquire);
        if (out & kBatched)
          st.batch.write(fd_of(out), line);
        else
          write_unbatched(out, line);
      };
      write_to(streams_[kDebug]);
      if (level <= 2 && streams_[kCritical].enabled.load(std::memory_order_acquire)) write_to(streams_[kCritical]);
      if ((level - this->level() <= 3 || level == 9) && streams_[kMain].enabled.load(std::memory_order_acquire))
        write_to(streams_[kMain]);
    }
    // The mail gets the text without prefix, time stamp and newline.
    if (level <= 2 && mail_) mail_->queue(level, std::string(line.substr(text_at, line.size() - text_at - 1)));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

int Logger::dispatch_lines(const std::vector<KeptLine>& lines, std::string_view text) {
  try {
    const bool critical = streams_[kCritical].enabled.load(std::memory_order_acquire);
    const bool main = streams_[kMain].enabled.load(std::memory_order_acquire);
    // The streams a line goes to, as dispatch_line chooses them.
    auto takes = [&](int s, int level) {
      if (level < 0) return false;
      if (s == kCritical) return level <= 2 && critical;
      if (s == kMain) return (level - this->level() <= 3 || level == 9) && main;
      return true;
    };
    for (const KeptLine& k : lines) {
      const int level = clamp_level(k.level);
      if (level >= 0 && level <= 3)
        count_error();
      else
        count_event();
      if (level <= 2 && mail_)
        mail_->queue(level, std::string(text.substr(k.at + k.text_at, k.size - k.text_at - 1)));
    }
    std::string chunk;
    for (int s : {kDebug, kCritical, kMain}) {
      Stream& st = streams_[s];
      const uint64_t out = st.out.load(std::memory_order_acquire);
      chunk.clear();
      for (const KeptLine& k : lines) {
        if (!takes(s, clamp_level(k.level))) continue;
        const std::string_view line = text.substr(k.at, k.size);
        // Neither a regular file nor a terminal: a line at a time, as dispatch_line writes it.
        if (!(out & (kBatched | kWholeWrites)))
          write_unbatched(out, line);
        else
          chunk.append(line);
      }
      if (chunk.empty()) continue;
      if (out & kBatched)
        st.batch.write(fd_of(out), chunk);
      else
        write_unbatched(out, chunk);
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

FILE* Logger::open_stream(int index, const std::string& path, bool enable) {
  const int s = stream_of(index);
  if (s < 0) return nullptr;
  Stream& st = streams_[s];
  if (path.empty()) {
    if (s != kDebug) st.enabled.store(enable, std::memory_order_release);
    return nullptr;
  }
  // "e": a child the core starts must not inherit the log files.
  FILE* f = fopen(path.c_str(), "ae");
  FILE* opened = nullptr;
  if (f) {
    std::lock_guard<std::mutex> g(stream_mu_);
    const uint64_t how = out_word_of(fileno(f)) & ~uint64_t{0xFFFFFFFF};
    if (st.file == stderr || st.file == stdout) {
      st.out.store(static_cast<uint32_t>(fileno(f)) | how, std::memory_order_release);
      st.file = f;
      opened = f;
    } else {
      // The new file takes the stream's own descriptor in one step: a line being written
      // now goes whole to the old file or to the new one, never to a closed descriptor.
      const int fd = fileno(st.file);
      const uint64_t old = st.out.load();
      // Serialising is safe for any file, so it starts before the switch and ends after it.
      if (how == kSerialised) st.out.store(static_cast<uint32_t>(fd) | kSerialised, std::memory_order_release);
      int r;
      while ((r = dup3(fileno(f), fd, O_CLOEXEC)) < 0 && (errno == EINTR || errno == EBUSY)) {
      }
      st.out.store(r < 0 ? old : static_cast<uint32_t>(fd) | how, std::memory_order_release);
      fclose(f);
      if (r >= 0) opened = st.file;
    }
    if (opened) {
      st.path = path;
      // A line written during the switch may pair the old flag with either file.
      if (s != kDebug) st.enabled.store(enable, std::memory_order_release);
    }
  }
  if (!opened) {
    log_message(this, 2, "Unable to open `%s' stream: %s", prefix(index).c_str(), path.c_str());
    return nullptr;
  }
  log_message(this, 6, "New `%s' stream: %s", prefix(index).c_str(), path.c_str());
  return opened;
}

void Logger::reopen() {
  static const int kIndex[] = {2, 6, 7};
  for (int s : {kCritical, kMain, kDebug}) {
    std::string p;
    {
      std::lock_guard<std::mutex> g(stream_mu_);
      p = streams_[s].path;
    }
    if (!p.empty()) open_stream(kIndex[s], p, streams_[s].enabled.load());
  }
}

std::string Logger::path(int index) const {
  const int s = stream_of(index);
  if (s < 0) return {};
  std::lock_guard<std::mutex> g(stream_mu_);
  return streams_[s].path;
}

bool Logger::enabled(int index) const {
  const int s = stream_of(index);
  if (s < 0) return false;
  if (s == kDebug) return true;
  return streams_[s].enabled.load();
}

int Logger::set_mail_relay(const std::string& host) { return mail_ ? mail_->set_relay(host, 25) : EINVAL; }

int Logger::set_mail_recipient(const std::string& to) {
  if (!mail_) return EINVAL;
  mail_->set_recipient(to);
  return 0;
}

int Logger::set_mail_sender(const std::string& from) {
  if (!mail_) return EINVAL;
  mail_->set_sender(from);
  return 0;
}

int Logger::set_mail_fqdn(const std::string& helo) {
  if (!mail_) return EINVAL;
  mail_->set_fqdn(helo);
  return 0;
}

DeferredLines::DeferredLines() { ++t_kept.depth; }

DeferredLines::~DeferredLines() {
  if (--t_kept.depth > 0) return;
  flush_kept();
}

namespace {

void flush_kept() {
  if (t_kept.lines.empty()) return;
  // Lines logged while these go out (by the logger itself) are written at once.
  const int depth = t_kept.depth;
  t_kept.depth = 0;
  std::vector<Logger::KeptLine> lines;
  std::string text;
  lines.swap(t_kept.lines);
  text.swap(t_kept.text);
  if (Logger* l = target()) {
    (void)l->dispatch_lines(lines, text);
  } else {
    for (const Logger::KeptLine& k : lines) write_unbatched(kStderrOut, std::string_view(text).substr(k.at, k.size));
  }
  // The storage is kept for the thread's next lines.
  lines.clear();
  text.clear();
  if (t_kept.lines.empty()) {
    t_kept.lines.swap(lines);
    t_kept.text.swap(text);
  }
  t_kept.depth = depth;
}

}  // namespace

int log_message(const NameHolder* source, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = emit(level, source ? std::string_view(source->name()) : std::string_view(), format, args);
  va_end(args);
  return r;
}

int log_message_src(int level, const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = emit(level, source ? source : "", format, args);
  va_end(args);
  return r;
}

int vlog_message_src(int level, const char* source, const char* format, va_list args) {
  return emit(level, source ? source : "", format, args);
}
