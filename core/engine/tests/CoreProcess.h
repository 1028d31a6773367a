#pragma once
// The core as a child process, seen from outside as an operator or the service manager sees
// it: the fixture that starts and reaps it with its own settings file, unit folder and
// database, and what its tests share (the log-line matcher, the NetFlow sender, the exit).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"
#include "platform/Process.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace core_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: a loaded CI machine may be slow to start a process, but nothing here should hang.
inline constexpr auto kDeadline = std::chrono::seconds(20);
inline constexpr auto kPollStep = std::chrono::milliseconds(2);

inline const std::string kBinary = OBX5_CORE_BINARY;
inline const char* const kRegistrySection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\n";
inline const std::initializer_list<int> kConsoleSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
inline const std::initializer_list<int> kStopSignals = {SIGINT, SIGTERM};  // without -d

using test_support::count_of;
using test_support::read_file;
using test_support::write_file;

inline bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// A log line: its level prefix, the time stamp, then exactly "source: text".
inline bool has_log_line(const std::string& text, const std::string& prefix, const std::string& tail) {
  return test_support::count_log_lines(text, prefix, tail) > 0;
}

struct Exit {
  bool exited = false;  // else killed by `signal`
  int code = -1;
  int signal = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Exit& e) {
  return e.exited ? os << "exit " << e.code : os << "signal " << e.signal;
}

class CoreProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Absent until a test gives a BasePath: the machine's own settings are never read.
    registry_ = dir_.path + "/registry";
    units_ = dir_.path + "/units";
    fs::create_directory(units_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    db_.reset();  // after the child, whose sessions use it
  }

  // A BasePath directory holding the program under its installed name.
  void make_base() {
    base_ = dir_.path + "/base";
    fs::create_directory(base_);
    fs::create_symlink(kBinary, base_ + "/obx5_core");
    set_base_path(base_);
  }
  void set_base_path(const std::string& path) {
    write_file(registry_, std::string(kRegistrySection) + "BasePath=" + path + "\n");
  }
  void clear_base_path() { fs::remove(registry_); }

  std::string write_config(const std::string& name, const std::string& text) {
    const std::string path = dir_.path + "/" + name;
    write_file(path, text);
    return path;
  }

  // The test's database, created on first use.
  TestDatabase& db() {
    if (!db_) db_ = std::make_unique<TestDatabase>();
    return *db_;
  }
  // A fresh database in place of the old one; no child may be running on it.
  TestDatabase& new_db() {
    db_.reset();
    return db();
  }

  // A config at `path` that points the core at db(), followed by extra_lines.
  std::string write_db_config(const std::string& path, const std::string& extra_lines = "") {
    const std::string scratch = dir_.path + "/db-config";
    fs::create_directories(scratch);
    fs::rename(db().write_core_config(scratch, extra_lines), path);
    return path;
  }

  // Sessions of the application user on db(), as the server lists them.
  size_t app_sessions() {
    return db().query_root("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + db().user() +
                           "' AND DB = '" + db().name() + "'").size();
  }

  // Starts the program with a clean signal state; its output goes to fresh files.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    ASSERT_LE(pid_, 0) << "a child is still running";
    ++runs_;
    out_ = dir_.path + "/stdout." + std::to_string(runs_);
    err_ = dir_.path + "/stderr." + std::to_string(runs_);

    std::vector<std::string> env = engine_test::core_environment();
    env.push_back("OBX5_REGISTRY_FILE=" + registry_);
    env.push_back("OBX5_UNIT_DIR=" + unit_dir_override_.value_or(units_));
    // An aborted start leaves its modules to the end of the process on purpose; in a
    // sanitizer build the leak report must not replace the exit status under test.
    env.push_back("LSAN_OPTIONS=exitcode=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());

    spawn(kBinary, args, env, out_, err_);
  }

  Exit run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    start(args, extra_env);
    return wait_exit();
  }

  // Reaps the child; one that outlives the deadline is killed and the test fails.
  Exit wait_exit() {
    Exit e;
    if (pid_ <= 0) {
      ADD_FAILURE() << "no child to wait for";
      return e;
    }
    int ws = 0, error = 0;
    const bool ended = test_support::wait_until(
        [&] {
          const pid_t r = waitpid(pid_, &ws, WNOHANG);
          error = r < 0 && errno != EINTR ? errno : 0;
          return r == pid_ || error != 0;
        },
        kDeadline, kPollStep);
    if (error) {
      ADD_FAILURE() << "waitpid: " << strerror(error);
      pid_ = -1;
      return e;
    }
    if (!ended) {
      ADD_FAILURE() << "child did not end in time; stderr:\n" << err();
      kill(pid_, SIGKILL);
      waitpid(pid_, &ws, 0);
    }
    pid_ = -1;
    e.exited = WIFEXITED(ws);
    e.code = e.exited ? WEXITSTATUS(ws) : -1;
    e.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    return e;
  }

  // Polls a file until it holds the text.
  bool wait_for_text(const std::string& path, const std::string& text) {
    return test_support::wait_until([&] { return read_file(path).find(text) != std::string::npos; }, kDeadline,
                                    kPollStep);
  }

  // The child catches the stop signals from the module assembly on: what start-up logs before
  // it is out by then.
  bool wait_for_handlers(std::initializer_list<int> signals) {
    unsigned long long want = 0;
    for (int s : signals) want |= 1ULL << (s - 1);
    const std::string status = "/proc/" + std::to_string(pid_) + "/status";
    return wait_while_running([&] {
      std::istringstream in(read_file(status));
      for (std::string line; std::getline(in, line);) {
        unsigned long long caught = 0;
        if (sscanf(line.c_str(), "SigCgt: %llx", &caught) == 1 && (caught & want) == want) return true;
      }
      return false;
    });
  }

  // Polls done() until it holds; false when the child ends first or the deadline passes.
  bool wait_while_running(const std::function<bool()>& done) {
    bool held = false;
    test_support::wait_until(
        [&] {
          if ((held = done())) return true;
          if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return false;
        },
        kDeadline, kPollStep);
    return held;
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  bool wait_for_stderr(const std::string& text) { return wait_for_text(err_, text); }

  test_support::TempDir dir_{"obx5_core_test"};
  std::string registry_, units_, base_;
  std::optional<std::string> unit_dir_override_;
  pid_t pid_ = -1;
  std::unique_ptr<TestDatabase> db_;

 private:
  void spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& out, const std::string& err) {
    int rc = 0;
    pid_ = engine_test::spawn(program, args, env, out, err, "", &rc);
    if (pid_ < 0) FAIL() << "posix_spawn " << program << ": " << strerror(rc);
  }

  int runs_ = 0;
  std::string out_, err_;

};

inline fs::path source_root() { return fs::path(TestDatabase::default_schema_path()).parent_path().parent_path(); }

// The RADIUS fixture on discount period 2, which runs from a day ago for 30 days.
inline void load_radius_fixture(TestDatabase& db) {
  const int now = static_cast<int>(time(nullptr));
  db.load_sql_file((source_root() / "tests/fixtures/periodic.sql").string());
  db.exec_root(format_string(
      "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
      "static_id, is_expired) VALUES (2, %i, %i, 1048576, 2678400, 2678400, 2, 0)",
      now - 86400, now + 2592000));
  db.load_sql_file((source_root() / "tests/fixtures/radius.sql").string());
}

// scripts/send_netflow.py as a child; its exit status.
inline int run_sender(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", (source_root() / "scripts/send_netflow.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  return platform::spawn_wait(argv, &status) == 0 ? status : -1;
}

// accounts.balance of the account, -1 when there is none.
inline double account_balance(TestDatabase& db, int account) {
  const auto rows = db.query_root("SELECT balance FROM accounts WHERE id = " + std::to_string(account));
  return rows.empty() || rows[0].empty() ? -1 : atof(rows[0][0].c_str());
}

inline int platform_run(const std::vector<std::string>& argv) {
  int status = 0;
  return platform::spawn_wait(argv, &status) == 0 ? status : -1;
}

}  // namespace core_test
