/*
 * Turns a rule into a child process, either a local command or an rsh call, as the configured mode
 * says. Both paths build an argument vector, spawn it and hand the pid to the reaper, which from
 * then on owns the child and the pipe, if there is one. Failures to start are logged and still
 * return 0, so the caller cannot tell them from success.
 */
#include "rfw/FWCntl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/Logger.h"
#include "platform/Process.h"

FWCntl* FWCntl::instance() {
  // Never destroyed: a rule may still be handed to the reaper while the process ends.
  static FWCntl* const fw = new FWCntl();
  return fw;
}

FWCntl::FWCntl() : NameHolder("FWCntl") {
  if (int err = reaper_.start()) log_message(this, 2, "Unable to start the child reaper: errcode = %d", err);
}

void FWCntl::configure(const std::string& flush_cmd, const std::string& firewall_path, const std::string& sudo_path,
                       const std::string& router, bool remote, bool dont_fork) {
  flush_cmd_ = flush_cmd;
  firewall_path_ = firewall_path;
  sudo_path_ = sudo_path;
  router_ = router;
  remote_ = remote;
  dont_fork_ = dont_fork;
}

int FWCntl::execute(const std::string& rule, const std::string& login, const std::string& password) {
  return remote_ ? send_rsh(rule, login, password) : run_local(rule);
}

int FWCntl::run_local(const std::string& rule) {
  pid_t pid = -1;
  const int err = platform::spawn(split_rule(rule), &pid);
  if (err)
    log_message(this, 3, "Error executing FW rule, errcode = %d ", err);
  else
    reaper_.adopt(pid, -1);
  log_message(this, 7, "Executing FW rule: %s is done.", rule.c_str());
  return 0;
}

int FWCntl::send_rsh(const std::string& rule, const std::string& login, const std::string&) {
  log_message(this, 7, "Send rule<%s> to remote cisco <%s>", rule.c_str(), router_.c_str());
  log_message(this, 7, "rsh to %s port 514, login <%s>, rule <%s>", router_.c_str(), login.c_str(), rule.c_str());
  // Cutting the line would run another command on the router than the one sent.
  const size_t length = rsh_command_length(router_, login, rule);
  if (length > kMaxCommandLine) {
    log_message(this, 3, "rsh command line of %zu characters is over the limit of %zu; not started", length,
                kMaxCommandLine);
    log_message(this, 3, "RSH failed!");
    return 0;
  }
  int out[2];
  // Close-on-exec keeps both ends out of other programs this process starts; a stray copy of the
  // write end would hold off the end of file.
  if (pipe2(out, O_CLOEXEC) != 0) {
    log_message(this, 3, "RSH failed!");
    return 0;
  }
  platform::ChildStdio io;
  io.out = out[1];
  // Output and errors share one pipe, so the reaper has a single descriptor to drain.
  io.err = out[1];
  pid_t pid = -1;
  const int err = platform::spawn(rsh_argv(router_, login, rule), &pid, io);
  // The parent's copy has to go whether or not the spawn worked: while it is open, the reaper
  // would never see end of file.
  close(out[1]);
  if (err) {
    // No child was started, so nothing is adopted and the read end is closed here.
    close(out[0]);
    log_message(this, 3, "RSH failed!");
    return 0;
  }
  // The reaper reads it without ever blocking on it.
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  reaper_.adopt(pid, out[0]);
  return 0;
}

// For example, add "x y"z "" gives three words: add, x yz and an empty one. A quote left open runs
// to the end of the rule.
std::vector<std::string> split_rule(std::string_view rule) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : rule) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;  // "" is an empty word
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before the next word.
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> rsh_argv(const std::string& router, const std::string& login, const std::string& rule) {
  if (login.empty()) return {"rsh", router, "-n", rule};
  // The rule stays a single argument here, blanks and quotes included, unlike a local rule.
  return {"rsh", router, "-l", login, "-n", rule};
}

size_t rsh_command_length(const std::string& router, const std::string& login, const std::string& rule) {
  // The literals count the fixed words and blanks: 8 without a login, 12 with one. Router gw1 and
  // rule "show clock" make 8 + 3 + 10 = 21; login op makes it 12 + 2 + 3 + 10 = 27.
  const size_t words = login.empty() ? std::string_view("rsh  -n ").size()
                                     : std::string_view("rsh  -l  -n ").size() + login.size();
  return words + router.size() + rule.size();
}
