#pragma once
// The process-wide log: three streams (critical, main, debug) chosen by level, a level
// prefix and a time stamp on every line, and the most severe lines handed to the mail sink.
// Thread-safety: any thread may log. LockSet mask 8 serialises single lines across all
// streams; replacing a stream holds stream_mu_ and mask 8. Created on first use; never
// deleted by the registry. After destroy() lines go to standard error.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

  // Index 0..2 critical, 3..6 main, 7 debug. Returns the new stream, or null.
  FILE* open_stream(int index, const std::string& path, bool enable);
  // Reopens the streams from their stored paths, keeping each enabled flag.
  void reopen();

  void set_level(int level) { level_ = level; }
  int level() const { return level_; }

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

  enum Stream { kCritical, kMain, kDebug, kStreams };
  static int stream_of(int index);
  int write_line(FILE* stream, std::string_view line);  // caller holds mask 8

  mutable std::mutex stream_mu_;
  std::unique_ptr<SmtpLogger> mail_;
  FILE* streams_[kStreams];        // guarded by mask 8
  std::string paths_[kStreams];    // guarded by stream_mu_
  bool enabled_[kStreams] = {};    // guarded by mask 8; the debug stream is always written
  int level_ = kDefaultLevel;
};

// Logs one line whose source is the holder's name. 0, or ENOMEM.
int log_message(const NameHolder* source, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with the source given as text.
int log_message_src(int level, const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vlog_message_src(int level, const char* source, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
