#pragma once
// Shared by the mail tests: a real SMTP sink in a child process that keeps every mail it
// accepts in a maildir, and the decoding of a stored mail by an independent MIME parser (the
// interpreter's email package, through mail_decode.py); the temp dir, the files, the log
// capture and the waits come from tests/support.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace mailtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Debian's interpreter: only it sees the packaged SMTP sink.
inline constexpr const char* kPython = "/usr/bin/python3";

using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::unstamped;
using test_support::wait_until;

inline sockaddr_in loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1 and a port the kernel chose. -1 on failure.
inline int listen_loopback(int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A port nothing listens on right now.
inline int free_port() {
  int port = 0;
  const int fd = listen_loopback(1, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

inline std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Attachment {
  std::string type, name, data;
};

struct StoredMail {
  std::string subject, body, mail_from, rcpt_to, helo;
  std::vector<Attachment> attachments;
  size_t max_line = 0;
};

// "" or why the file could not be decoded.
inline std::string decode_mail(const std::string& file, StoredMail* out) {
  const std::string cmd = std::string(kPython) + " '" + OBX5_MAIL_DECODE + "' '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (pclose(p) != 0) return "decoder failed: " + text;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, a, b, c;
    fields >> key >> a >> b >> c;
    if (key == "subject") out->subject = unhex(a);
    else if (key == "body") out->body = unhex(a);
    else if (key == "mail_from") out->mail_from = unhex(a);
    else if (key == "rcpt_to") out->rcpt_to = unhex(a);
    else if (key == "helo") out->helo = unhex(a);
    else if (key == "attachment") out->attachments.push_back({unhex(a), unhex(b), unhex(c)});
    else if (key == "max_line") out->max_line = std::stoul(a);
    else return "unexpected decoder output: " + line;
  }
  return "";
}

// The packaged SMTP sink, storing every accepted mail in <dir>/maildir with the name the
// client greeted with (helo_mailbox.py); on 127.0.0.1 and a free port unless told otherwise.
class SmtpSink {
 public:
  SmtpSink() = default;
  ~SmtpSink() { stop(); }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // "" once the sink greets on its own port, else why it did not start. A port taken by
  // someone else between the pick and the sink's bind makes the sink exit: try another.
  std::string start(const std::string& dir) { return start(dir, "127.0.0.1", 0); }
  // On host:port (0: a free port of 127.0.0.1), which must then be free.
  std::string start(const std::string& dir, const std::string& host, int port) {
    maildir_ = dir + "/maildir";
    log_ = dir + "/sink.log";
    host_ = host;
    fixed_port_ = port;
    std::string why;
    for (int attempt = 0; attempt < (port ? 1 : 5); ++attempt) {
      why = start_once();
      if (why.empty()) return why;
      stop();
    }
    return why;
  }

  void stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    int status;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(10), milliseconds(20))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  int port() const { return port_; }

  // The stored mails, oldest first.
  std::vector<std::string> messages() const {
    std::vector<std::tuple<long long, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(maildir_ + "/new", ec)) {
      struct stat st;
      if (stat(e.path().c_str(), &st) != 0) continue;
      found.emplace_back(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, e.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::get<1>(f));
    return out;
  }

  // Waits until at least n mails are stored (or the limit passes); the stored ones.
  std::vector<std::string> wait_for(size_t n, milliseconds limit = std::chrono::seconds(20)) const {
    std::vector<std::string> m;
    wait_until(
        [&] {
          m = messages();
          return m.size() >= n;
        },
        limit, milliseconds(10));
    return m;
  }

 private:
  std::string start_once() {
    port_ = fixed_port_ ? fixed_port_ : free_port();
    if (!port_) return "no free port";
    const std::string listen = host_ + ":" + std::to_string(port_);
    std::vector<std::string> args = {kPython, "-m", "aiosmtpd", "-n", "-l", listen,
                                      "-c", "helo_mailbox.HeloMailbox", maildir_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The handler lives beside the decoder.
    std::vector<std::string> env = {"PYTHONPATH=" + fs::path(OBX5_MAIL_DECODE).parent_path().string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("PYTHONPATH=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int r = posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
      pid_ = -1;
      return std::string("spawn failed: ") + strerror(r);
    }
    bool exited = false;
    const bool up = wait_until(
        [&] {
          int status;
          exited = waitpid(pid_, &status, WNOHANG) == pid_;
          // Another test's sink may hold the same port: only our own listener counts.
          return exited || (listens() && greets());
        },
        std::chrono::seconds(30), milliseconds(20));
    if (exited) {
      pid_ = -1;
      return "the sink exited: " + read_file(log_);
    }
    if (up) return "";
    return "the sink did not greet in time: " + read_file(log_);
  }

  // The child has a listening socket on the port (the kernel's table, and the child's fds).
  bool listens() const {
    std::ifstream tcp("/proc/net/tcp");
    char port_hex[8];
    snprintf(port_hex, sizeof port_hex, ":%04X", port_);
    std::vector<std::string> inodes;
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == port_hex)
        inodes.push_back("socket:[" + inode + "]");
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      char target[64];
      const ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
      if (n > 0 && std::find(inodes.begin(), inodes.end(), std::string(target, n)) != inodes.end()) return true;
    }
    return false;
  }

  // A connection that gets the 220 greeting.
  bool greets() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = loopback(port_);
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      pollfd p = {fd, POLLIN, 0};
      char buf[4] = {};
      ok = poll(&p, 1, 5000) == 1 && recv(fd, buf, 3, MSG_WAITALL) == 3 && std::string_view(buf, 3) == "220";
    }
    close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0, fixed_port_ = 0;
  std::string host_ = "127.0.0.1", maildir_, log_;
};

// The lines of a log file that contain part, unstamped.
inline std::vector<std::string> log_lines_with(const std::string& path, const std::string& part) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(unstamped(line));
  return out;
}

}  // namespace mailtest
