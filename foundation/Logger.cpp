#include "foundation/Logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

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

// Formats into a string; the text may be any length.
bool vformat(std::string* out, const char* format, va_list args) {
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, n);
    return true;
  }
  const size_t at = out->size();
  out->resize(at + n + 1);
  va_copy(copy, args);
  vsnprintf(out->data() + at, n + 1, format, copy);
  va_end(copy);
  out->resize(at + n);
  return true;
}

Logger* target() {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) return l;
  if (Logger* l = g_dying.load(std::memory_order_acquire)) return l;
  return Logger::instance();
}

int emit(int level, std::string_view source, const char* format, va_list args) {
  try {
    std::string text;
    text.reserve(source.size() + 128);
    // The source is written as it is: a '%' in a name is no conversion.
    text.append(source).append(": ");
    if (!vformat(&text, format, args)) return EINVAL;
    if (Logger* l = target()) return l->dispatch(level, text);
    // The logger is gone: keep the line visible on standard error.
    LockGuard guard(kLockLogLine);
    std::string line = Logger::prefix(clamp_level(level)).substr(0, 16);
    line.append(time_stamp()).append(text).append("\n");
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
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
  std::fill(std::begin(streams_), std::end(streams_), stderr);
}

Logger::~Logger() {
  // Final statistics first, while the files are still open; then nothing of ours is left
  // for the StatObject destructor to report.
  g_dying.store(this, std::memory_order_release);
  (on_final ? on_final : &StatObject::report_final)(this);
  on_final = [](StatObject*) { return 0; };
  {
    std::lock_guard<std::mutex> g(stream_mu_);
    LockGuard guard(kLockLogLine);
    for (FILE*& f : streams_) {
      if (f != stderr && f != stdout) fclose(f);
      f = stderr;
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

int Logger::write_line(FILE* stream, std::string_view line) {
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
  return 0;
}

int Logger::dispatch(int level, std::string_view text) {
  level = clamp_level(level);
  if (level >= 0 && level <= 3)
    count_error();
  else
    count_event();
  if (level >= 0) {
    try {
      // Composed once for all streams. A local, not a thread_local: a line logged from a
      // static destructor must not meet a buffer that is already gone.
      std::string line;
      line.reserve(32 + text.size());
      line.append(kPrefixes[level]).append(time_stamp()).append(text).push_back('\n');
      LockGuard guard(kLockLogLine);
      write_line(streams_[kDebug], line);
      if (enabled_[kCritical] && level <= 2) write_line(streams_[kCritical], line);
      if (enabled_[kMain] && (level - level_ <= 3 || level == 9)) write_line(streams_[kMain], line);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
  if (level <= 2 && mail_) {
    try {
      mail_->queue(level, std::string(text));
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
  return 0;
}

FILE* Logger::open_stream(int index, const std::string& path, bool enable) {
  const int s = stream_of(index);
  if (s < 0) return nullptr;
  if (path.empty()) {
    if (s != kDebug) {
      LockGuard guard(kLockLogLine);
      enabled_[s] = enable;
    }
    return nullptr;
  }
  // "e": a child the core starts must not inherit the log files.
  FILE* f = fopen(path.c_str(), "ae");
  if (!f) {
    log_message(this, 2, "Unable to open `%s' stream: %s", prefix(index).c_str(), path.c_str());
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(stream_mu_);
    LockGuard guard(kLockLogLine);
    FILE* old = streams_[s];
    streams_[s] = f;
    paths_[s] = path;
    if (s != kDebug) enabled_[s] = enable;
    if (old != stderr && old != stdout) fclose(old);
  }
  log_message(this, 6, "New `%s' stream: %s", prefix(index).c_str(), path.c_str());
  return f;
}

void Logger::reopen() {
  static const int kIndex[] = {2, 6, 7};
  for (int s : {kCritical, kMain, kDebug}) {
    std::string p;
    bool en;
    {
      std::lock_guard<std::mutex> g(stream_mu_);
      p = paths_[s];
    }
    {
      LockGuard guard(kLockLogLine);
      en = enabled_[s];
    }
    if (!p.empty()) open_stream(kIndex[s], p, en);
  }
}

std::string Logger::path(int index) const {
  const int s = stream_of(index);
  if (s < 0) return {};
  std::lock_guard<std::mutex> g(stream_mu_);
  return paths_[s];
}

bool Logger::enabled(int index) const {
  const int s = stream_of(index);
  if (s < 0) return false;
  if (s == kDebug) return true;
  LockGuard guard(kLockLogLine);
  return enabled_[s];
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
