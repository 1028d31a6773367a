#pragma once
// What the engine's tests of the running programs share: a free UDP or TCP port on loopback, the
// environment a child core gets, and starting a child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/FreePort.h"

namespace engine_test {

// Ports on 127.0.0.1 that were free a moment ago; -1 when none could be had.
inline int free_udp_port() { return test_support::free_port(SOCK_DGRAM); }
inline int free_tcp_port() { return test_support::free_port(SOCK_STREAM); }

// This process's environment without what would point a child core at settings, units or a
// service manager of the machine; the test adds its own.
inline std::vector<std::string> core_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("OBX5_REGISTRY_FILE=", 0) == 0 || kv.rfind("OBX5_UNIT_DIR=", 0) == 0 ||
        kv.rfind("NOTIFY_SOCKET=", 0) == 0)
      continue;
    env.push_back(kv);
  }
  return env;
}

// Starts a child: no shell, standard input from /dev/null, standard output and error to
// files, every signal at its default and none blocked (the test runner's dispositions must
// not leak into it).

// The child's pid, or -1 with posix_spawn's error in *error. dir, when not empty, is the
// child's working directory.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& out, const std::string& err,
                   const std::string& dir, int* error) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  *error = rc;
  return rc == 0 ? pid : -1;
}

}  // namespace engine_test
