// obx5_core run as a child process: the command line, the service entry, the console stop,
// the log files and the database it opens at start-up, seen from outside as an operator or
// the service manager sees them, and a short month of billing end to end. Every run that gets
// past start-up uses a private database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"
#include "foundation/tests/MailTestSupport.h"
#include "lumo/LumoClient.h"
#include "platform/Process.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

using namespace core_test;

// Everything print_usage writes after its first line (which carries the build date).
const std::string kUsageTail =
    "Version:5.1.10-016-win32\n"
    "usage: obx5_core \n"
    "\t[-service]    \t\tRun as a service\n"
    "\t[-c config_path]\tPath to config file. Default is taken from the registry.\n"
    "\t[-d]   \t\t\tDebug mode - output everything to console with debug level of 10";
const std::string kUsageHead = "Verno OBX billing system core. Compile date: ";

// Checks the usage text exactly, but for the build date and time.
void expect_usage(const std::string& out) {
  ASSERT_EQ(out.compare(0, kUsageHead.size(), kUsageHead), 0) << out;
  const size_t eol = out.find('\n');
  ASSERT_NE(eol, std::string::npos) << out;
  EXPECT_GT(eol, kUsageHead.size()) << "no build date: " << out;
  EXPECT_EQ(out.substr(eol + 1), kUsageTail);
}

// The datagram socket a service manager listens on for READY=1.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
          bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // The next datagram, or "" when none came in time.
  std::string receive() {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p = {fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, n);
      if (errno != EINTR) return {};
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// --- Runs that end before the program is up -------------------------------------------

TEST_F(CoreProcess, RunsThatEndBeforeStartUpIsDone) {
  make_base();  // holds no obx5.cfg
  const std::string cfg = write_config("good.cfg", "log_level=3\n");
  const std::string missing = dir_.path + "/missing.cfg";
  const std::string base_cfg_missing = base_ + "/obx5.cfg: No such file or directory";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool with_base;
    int status;
    bool usage;              // stdout is the usage text
    std::string out;         // else stdout is exactly this
    std::string err_line;    // a whole line of stderr, when given
    std::string err_has;     // stderr holds this, when given
  };
  const Case cases[] = {
      {"-v prints the usage", {"-v"}, false, 0, true, "", "", ""},
      {"-v wins over a good config", {"-c", cfg, "-d", "-v"}, true, 0, true, "", "", ""},
      {"-c without its value", {"-c"}, false, 0, true, "", kBinary + ": -c argument missing", ""},
      {"an option letter outside the set", {"-x"}, false, 0, true, "", kBinary + ": unknown option -x", ""},
      {"no -c and no BasePath", {}, false, 255, false, "Unable to determine the config filename\n", "", ""},
      {"-c names a missing file", {"-c", missing}, false, 255, false, "", "",
       missing + ": No such file or directory"},
      {"default config under BasePath is missing", {}, true, 255, false, "", "", base_cfg_missing},
      // The service's main sees no options: -c is not taken, the default path is.
      {"a service ignores -c", {"-c", cfg, "--service"}, true, 255, false, "", "", base_cfg_missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_base)
      set_base_path(base_);
    else
      clear_base_path();
    const Exit e = run(c.args);
    EXPECT_TRUE(e.exited) << e;
    EXPECT_EQ(e.code, c.status) << "stderr:\n" << err();
    if (c.usage)
      expect_usage(out());
    else
      EXPECT_EQ(out(), c.out);
    if (!c.err_line.empty()) {
      EXPECT_TRUE(has_line(err(), c.err_line)) << err();
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(err().find(c.err_has), std::string::npos) << err();
    }
  }
}

// --- Service units ---------------------------------------------------------------------

TEST_F(CoreProcess, InstallAndUninstallFollowTheFirstServiceOption) {
  make_base();
  const std::string unit = units_ + "/obx5_core.service";
  struct Step {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    bool unit_after;
  };
  const Step steps[] = {
      // Case is ignored, and the words before the option are skipped.
      {"install after other options", {"-c", "obx5.cfg", "--INSTALL"}, 0, "Successfully created obx5_core service\n",
       true},
      {"install over an installed unit", {"--install"}, 1, "Error creating obx5_core service: error 17\n", true},
      // Only the first service option counts: the unit is removed, not put back.
      {"uninstall then install", {"--uninstall", "--install"}, 0, "Successfully deleted obx5_core service\n", false},
      {"uninstall with no unit", {"--uninstall"}, 1, "Unable to open obx5_coreservice: error 2\n", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Exit e = run(s.args);
    EXPECT_TRUE(e.exited) << e;
    EXPECT_EQ(e.code, s.status);
    EXPECT_EQ(err(), s.err);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(fs::exists(unit), s.unit_after);
  }
}

TEST_F(CoreProcess, InstallNeedsBasePathAndUnitDirectory) {
  struct Case {
    const char* name;
    bool with_base;
    bool unit_dir_exists;
    std::string err;
  };
  const Case cases[] = {
      {"no BasePath", false, true, "Could not get working path from the registry\n"},
      {"no unit directory", true, false, "Unable to open Service Control Manager database: error 2\n"},
  };
  make_base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_base)
      set_base_path(base_);
    else
      clear_base_path();
    if (c.unit_dir_exists)
      unit_dir_override_.reset();
    else
      unit_dir_override_ = dir_.path + "/no-such-dir";
    const Exit e = run({"--install"});
    EXPECT_TRUE(e.exited) << e;
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(err(), c.err);
    EXPECT_TRUE(fs::is_empty(units_));
  }
}

TEST_F(CoreProcess, InstalledUnitIsAValidNotifyServiceStartingTheBinary) {
  make_base();
  const Exit e = run({"--install"});
  ASSERT_TRUE(e.exited && e.code == 0) << e << "\n" << err();
  const std::string unit = units_ + "/obx5_core.service";
  const std::string text = read_file(unit);
  EXPECT_NE(text.find("\nExecStart=\"" + base_ + "/obx5_core\" --service\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=OBX5 Core Service\n"), std::string::npos) << text;

  // systemd's own reading of the unit, which also checks that ExecStart names an executable.
  const std::string verify_out = dir_.path + "/verify.out";
  pid_t pid;
  std::vector<std::string> args = {"systemd-analyze", "verify", unit};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, verify_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawnp(&pid, "systemd-analyze", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "systemd-analyze: " << strerror(rc);
  pid_ = pid;
  const Exit v = wait_exit();
  EXPECT_TRUE(v.exited && v.code == 0) << v << "\n" << read_file(verify_out);
}

// --- Service run -----------------------------------------------------------------------

TEST_F(CoreProcess, ServiceReportsReadyThenStopsInOrderOnSigterm) {
  make_base();
  write_db_config(base_ + "/obx5.cfg", "log_level=3\n");  // no log files: every line on stderr
  NotifySocket notify(dir_.path + "/notify");
  ASSERT_TRUE(notify.ok()) << strerror(errno);

  // -v would print the usage and exit: a service must not see it.
  start({"-v", "--service"}, {"NOTIFY_SOCKET=" + dir_.path + "/notify"});
  ASSERT_EQ(notify.receive(), "READY=1") << "stderr:\n" << err();

  // Ready only once start-up has run, with the default config and BasePath as working dir.
  std::string log = err();
  EXPECT_NE(log.find("Processing config file: " + base_ + "/obx5.cfg"), std::string::npos) << log;
  EXPECT_NE(log.find("Sub-Module 'logger' inserted..."), std::string::npos) << log;
  EXPECT_NE(log.find("Sub-Module 'dba' inserted..."), std::string::npos) << log;
  EXPECT_EQ(out(), "");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid_) + "/cwd"), fs::path(base_));

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  const Exit e = wait_exit();
  EXPECT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 0);

  log = err();
  const size_t reopened = log.find("Log file reopened");
  const size_t config_gone = log.find("Sub-Module 'config' erased...");
  const size_t rehash_gone = log.find("Sub-Module 'rehash' erased...");
  ASSERT_NE(reopened, std::string::npos) << log;
  ASSERT_NE(config_gone, std::string::npos) << log;
  ASSERT_NE(rehash_gone, std::string::npos) << log;
  EXPECT_LT(reopened, config_gone) << log;
  EXPECT_LT(config_gone, rehash_gone) << log;
  EXPECT_EQ(count_of(log, "Log file reopened"), 1u) << log;
  EXPECT_EQ(log.find("User requested break!"), std::string::npos) << log;
}

// --- Console run -----------------------------------------------------------------------

TEST_F(CoreProcess, DebugModeWritesEverythingToStderrAndOpensNoFile) {
  make_base();
  const std::string debug = dir_.path + "/debug.log", main = dir_.path + "/main.log", critical = dir_.path + "/critical.log";
  write_db_config(base_ + "/console.cfg",
                  "log_file_debug=" + debug + "\nlog_file_main=" + main + "\nlog_file_critical=" + critical + "\n");
  // -S and -p with its value are taken and ignored: were "42" not consumed it would end the
  // options before -d. The relative -c path resolves in BasePath, entered before the load.
  start({"-S", "-p", "42", "-d", "-c", "console.cfg"});
  ASSERT_TRUE(wait_for_handlers(kConsoleSignals)) << "stderr:\n" << err();

  const std::string log = err();
  EXPECT_NE(log.find("Processing config file: console.cfg"), std::string::npos) << log;
  EXPECT_NE(log.find("Sub-Module 'config' inserted..."), std::string::npos) << log;
  EXPECT_NE(log.find("Sub-Module 'logger' inserted..."), std::string::npos) << log;
  EXPECT_EQ(log.find("New `"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(debug));
  EXPECT_FALSE(fs::exists(main));
  EXPECT_FALSE(fs::exists(critical));
  EXPECT_EQ(out(), "");
}

TEST_F(CoreProcess, ConsoleSignalsShutDownOnceInOrder) {
  const std::string cfg = write_db_config(dir_.path + "/console.cfg", "log_level=3\n");
  struct Case {
    const char* name;
    bool debug;
    int signal;
  };
  // Without -d every line reaches stderr too: no log file is configured.
  const Case cases[] = {
      {"-d, SIGINT", true, SIGINT},
      {"-d, SIGTERM", true, SIGTERM},
      {"-d, SIGHUP", true, SIGHUP},
      {"-d, SIGQUIT", true, SIGQUIT},
      {"without -d, SIGINT", false, SIGINT},
      {"without -d, SIGTERM", false, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.debug)
      start({"-d", "-c", cfg});
    else
      start({"-c", cfg});
    const bool caught = c.debug ? wait_for_handlers(kConsoleSignals) : wait_for_handlers(kStopSignals);
    ASSERT_TRUE(caught) << "stderr:\n" << err();
    ASSERT_EQ(kill(pid_, c.signal), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited) << e;
    EXPECT_EQ(e.code, 255);

    const std::string log = err();
    for (const char* line : {"User requested break!\n", "Log file reopened", "BusClassif::giga_commit called.",
                             "Sub-Module 'busmod' erased...", "Sub-Module 'config' erased...",
                             "Sub-Module 'dba' erased...",
                             "Sub-Module 'dba:ctx' erased...", "Sub-Module 'rehash' erased..."})
      EXPECT_EQ(count_of(log, line), 1u) << line << " in:\n" << log;
    const size_t brk = log.find("User requested break!");
    const size_t reopened = log.find("Log file reopened");
    const size_t committed = log.find("BusClassif::giga_commit called.");
    const size_t dba_gone = log.find("Sub-Module 'dba' erased...");
    const size_t pool_gone = log.find("Sub-Module 'dba:ctx' erased...");
    const size_t erased = log.find("Sub-Module 'rehash' erased...");
    // The period reports first, then the raw store's commit, then the modules go.
    EXPECT_LT(brk, reopened) << log;
    EXPECT_LT(reopened, committed) << log;
    EXPECT_LT(committed, dba_gone) << log;
    EXPECT_LT(dba_gone, pool_gone) << log;
    EXPECT_LT(pool_gone, erased) << log;
    // Every pooled connection is closed with the pool, none before the data module is gone.
    EXPECT_EQ(count_of(log, "MySQL connection closed"), 6u) << log;
    EXPECT_LT(dba_gone, log.find("MySQL connection closed")) << log;
    EXPECT_LT(log.rfind("MySQL connection closed"), erased) << log;
  }
}

TEST_F(CoreProcess, StartUpProblemsThatOnlyGetReported) {
  const std::string missing_base = dir_.path + "/no-such-base";
  set_base_path(missing_base);
  const std::string cfg =
      write_db_config(dir_.path + "/bad.cfg", "log_level=3\nthis line has no equals sign\n\nkey = value\n");
  const std::string text = read_file(cfg);
  const size_t bad_line = count_of(text.substr(0, text.find("this line has no equals sign")), "\n") + 1;
  start({"-d", "-c", cfg});
  ASSERT_TRUE(wait_for_handlers(kConsoleSignals)) << "stderr:\n" << err();

  const std::string log = err();
  EXPECT_NE(log.find("OBX5 Core: Unable to chdir to working directory: " + missing_base + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "Import: parse error at line "), 1u) << log;
  EXPECT_NE(log.find("Import: parse error at line " + std::to_string(bad_line) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Sub-Module 'logger' inserted..."), std::string::npos) << log;

  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit e = wait_exit();
  EXPECT_TRUE(e.exited && e.code == 255) << e;
}

TEST_F(CoreProcess, ForegroundRunWritesTheConfiguredLogFiles) {
  struct Case {
    const char* name;
    bool main_is_debug;
  };
  const Case cases[] = {{"three files", false}, {"main shares the debug file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.main_is_debug ? "shared" : "apart";
    const std::string debug = dir_.path + "/" + tag + ".debug.log";
    const std::string main = c.main_is_debug ? debug : dir_.path + "/" + tag + ".main.log";
    const std::string critical = dir_.path + "/" + tag + ".critical.log";
    const std::string cfg = write_db_config(
        dir_.path + "/" + tag + ".cfg",
        "log_file_debug=" + debug + "\nlog_file_main=" + main + "\nlog_file_critical=" + critical + "\n");

    start({"-c", cfg});
    // The data module is the last one inserted, and its line the last of start-up.
    ASSERT_TRUE(wait_for_text(debug, "Sub-Module 'dba' inserted...\n")) << read_file(debug) << err();
    EXPECT_TRUE(fs::exists(main));
    EXPECT_TRUE(fs::exists(critical));

    const std::string dlog = read_file(debug);
    EXPECT_EQ(count_of(dlog, "New `?Debug : ' stream: " + debug + "\n"), 1u) << dlog;
    EXPECT_EQ(count_of(dlog, "New ` Info  : ' stream: " + main + "\n"), 1u) << dlog;
    EXPECT_EQ(count_of(dlog, "New `*CRIT  : ' stream: " + critical + "\n"), 1u) << dlog;
    if (!c.main_is_debug) {
      const std::string mlog = read_file(main);
      EXPECT_NE(mlog.find("New `*CRIT  : ' stream: " + critical + "\n"), std::string::npos) << mlog;
      EXPECT_EQ(mlog.find("?Debug"), std::string::npos) << mlog;
    }
    EXPECT_EQ(read_file(critical), "");  // nothing at level 2 or worse
    // Once a stream has a file, its lines no longer reach stderr.
    EXPECT_EQ(err().find("New `"), std::string::npos) << err();

    // Without -d too, SIGTERM stops in order.
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e;
    EXPECT_NE(read_file(debug).find("Log file reopened"), std::string::npos);
    EXPECT_NE(read_file(debug).find("Sub-Module 'rehash' erased..."), std::string::npos);
  }
}

// --- The database at start-up ---------------------------------------------------------

// The data module is inserted last: once its line is out, start-up is over.
constexpr const char* kStartUpDone = "Sub-Module 'dba' inserted...";

TEST_F(CoreProcess, StartUpOpensThePoolOfConnections) {
  struct Case {
    const char* name;
    bool debug;
    std::string extra;
    size_t connections;
  };
  const Case cases[] = {
      {"-c, default count", false, "", 6},
      {"-c, dbcount = 3", false, "dbcount = 3\n", 3},
      {"-d, default count", true, "", 6},
      {"-d, dbcount = 3", true, "dbcount = 3\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A database of its own: the sessions of the previous run may not be gone yet.
    new_db();
    const std::string cfg = write_db_config(dir_.path + "/db.cfg", c.extra);
    if (c.debug)
      start({"-d", "-c", cfg});
    else
      start({"-c", cfg});
    ASSERT_TRUE(wait_for_stderr(kStartUpDone)) << "stderr:\n" << err();

    const std::string log = err();
    EXPECT_TRUE(has_log_line(log, " Info  : ",
                             "DBA:Ctx: Creating " + std::to_string(c.connections) + " DB connections"))
        << log;
    EXPECT_EQ(count_of(log, "MySQL connection opened\n"), c.connections) << log;
    EXPECT_EQ(app_sessions(), c.connections);

    ASSERT_EQ(kill(pid_, c.debug ? SIGINT : SIGTERM), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e;
  }
}

TEST_F(CoreProcess, SettingsStoredBeforeStartAreLoaded) {
  db().exec_root("INSERT INTO obx5_settings (variable, value) VALUES ('fw_rule_offset', '100'), "
                 "('notification_borders', '5')");
  start({"-c", write_db_config(dir_.path + "/db.cfg")});
  ASSERT_TRUE(wait_for_stderr(kStartUpDone)) << "stderr:\n" << err();

  const std::string log = err();
  EXPECT_TRUE(has_log_line(log, " Info  : ", "DBAccess: fw_rule_offset = 100")) << log;
  EXPECT_TRUE(has_log_line(log, " Info  : ", "DBAccess: parsed 5.000000 notification border")) << log;
  EXPECT_EQ(count_of(log, "notification border\n"), 1u) << log;
}

// The key file decrypts the system passwords while the cache is filled; the entity loaders
// report what they cached and send broken account tariff links to the repair file.
TEST_F(CoreProcess, StartUpDecryptsSystemPasswordsAndFillsTheCache) {
  const std::string key = write_config("ctx.key", "ctx_password = Kx7pQ2mN9vR4tL8w\n");
  const std::string repair = dir_.path + "/repair.sql";
  // Made once (the key is the hex of the password above):
  //   printf 'obx5-fixture\x0c\x00\x00\x00Adm1n-Secret\x00\x00\x00\x00' |
  //   openssl enc -bf-cbc -K 4b78377051326d4e39765234744c3877 -iv 0000000000000000 -nopad
  //     -provider legacy -provider default | xxd -p -c 256
  const std::string admin_cipher = "5257d2e2ec93be6652c2888eb6ee4a2993e6f46ea99536ca6a37011b070b4222";
  db().exec_root(
      "INSERT INTO system_accounts (id,login,password) VALUES (-1,'Admin','" + admin_cipher +
      "'),(-2,'bot','plain-pass');"
      "INSERT INTO discount_periods (id,start_date,end_date,periodic_type,canonical_len,is_expired) VALUES "
      "(1,1700000000,1702592000,1,2592000,0),(2,1702592000,1705184000,1,2592000,0),"
      "(3,1690000000,1692592000,1,2592000,1);"
      "INSERT INTO tariffs (id,name) VALUES (1,'basic');"
      "INSERT INTO accounts (id,account_name,discount_period_id) VALUES (1,'acc1',1),(2,'acc2',2);"
      // 10 is sound, 11 names an expired period, 12 a tariff that does not exist.
      "INSERT INTO account_tariff_link (id,account_id,tariff_id,next_tariff_id,discount_period_id) VALUES "
      "(10,1,1,0,1),(11,2,1,0,3),(12,1,42,0,1);"
      "INSERT INTO users (id,login,basic_account,discount_period_id,is_deleted) VALUES "
      "(1,'Alice',1,1,0),(2,'bob',2,2,0),(3,'gone',1,1,1);"
      "INSERT INTO users_accounts (uid,account_id) VALUES (1,1),(2,2)");
  const std::string cfg =
      write_db_config(dir_.path + "/db.cfg", "ctx_init_file = " + key + "\nlog_file_verificator = " + repair + "\n");
  start({"-d", "-c", cfg});
  ASSERT_TRUE(wait_for_handlers(kConsoleSignals)) << "stderr:\n" << err();
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit e = wait_exit();
  EXPECT_TRUE(e.exited && e.code == 255) << e;

  const std::string log = err();
  EXPECT_TRUE(has_log_line(log, " Notice: ", "OBXCtx: Ctx initialized from <" + key + ">")) << log;
  // The context is in the registry before the pool and the data module.
  const size_t ctx_in = log.find("Sub-Module 'obxctx' inserted...");
  ASSERT_NE(ctx_in, std::string::npos) << log;
  EXPECT_LT(ctx_in, log.find("Sub-Module 'dba:ctx' inserted...")) << log;
  // Twice each: the data module's start-up hook loads the system accounts before the fill.
  EXPECT_EQ(count_of(log, "DBAccess: Summary sys users fetched: 2\n"), 2u) << log;
  EXPECT_EQ(count_of(log, "OBXCtx: Failed to decrypt message\n"), 2u) << log;  // bot's plain password
  EXPECT_TRUE(has_log_line(log, " Notice: ", "DBAccess: Summary discount periods fetched:2")) << log;
  EXPECT_TRUE(has_log_line(log, " Notice: ", "DBAccess: Summary users fetched: 2")) << log;
  // The admin's password was decrypted at both loads, the bot's at neither.
  bool ctx_stats = false;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);)
    ctx_stats |= l.find("OBXCtx: \tStats: Uptime: ") != std::string::npos && l.ends_with(". Events: 2; Errors: 2");
  EXPECT_TRUE(ctx_stats) << log;
  EXPECT_EQ(log.find("Adm1n-Secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Kx7pQ2mN9vR4tL8w"), std::string::npos) << log;

  const std::string sql = read_file(repair);
  for (const char* line : {"-- ERROR account tariff link 11 linked to deleted discount period 3\n",
                           "-- SQL DESC undelete discount period\n",
                           "UPDATE discount_periods SET is_expired=0 WHERE id='3';\n",
                           "-- ERROR tariff 42 doesn't exist, but exist in accounts_tariff_link id 12\n",
                           "-- SQL DESC delete broken account tariff link (NOT RECOMMENED!)\n",
                           "-- UPDATE account_tariff_link SET is_deleted=1 WHERE id='12';\n"})
    EXPECT_EQ(count_of(sql, line), 1u) << line << " in:\n" << sql;
  EXPECT_EQ(count_of(sql, "account_tariff_link SET is_deleted=1"), 1u) << sql;  // 11 gets no second report
}

TEST_F(CoreProcess, DatabaseFaultsAtStartUpAbortIt) {
  const std::string wrong_password = "Wr0ng-Pass-7731";
  struct LogLine {
    std::string prefix, tail;
  };
  struct Case {
    const char* name;
    bool wrong_password;
    bool drop_settings;
    std::vector<std::string> err_has;
    std::vector<LogLine> lines;
  };
  const Case cases[] = {
      {"wrong database_password",
       true,
       false,
       {"DBASQLError: MySQL Connection Error: "},
       {{"*CRIT  : ", "DBA:Ctx: Unable to init some contexts"},
        {" Notice: ", "ModMap: Error loading module 'dba:ctx'"},
        {"*CRIT  : ", "OBX5 Core: ModMap fatal init exception. Aborting"}}},
      {"obx5_settings dropped",
       false,
       true,
       {},
       {{"*ALERT : ", "OBX5 DBA: Exception caught on startup. See debug log for detail"},
        {" Notice: ", "ModMap: Error loading module 'dba'"},
        {"*CRIT  : ", "OBX5 Core: ModMap fatal init exception. Aborting"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_db();
    const std::string cfg = write_db_config(dir_.path + "/db.cfg", "database_reconnect_sleep = 0\n");
    if (c.wrong_password) {
      std::string text = read_file(cfg);
      const std::string line = "database_password = " + db().password() + "\n";
      const size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, line.size(), "database_password = " + wrong_password + "\n");
      write_file(cfg, text);
    }
    if (c.drop_settings) db().exec_root("DROP TABLE obx5_settings");

    const Exit e = run({"-c", cfg});
    EXPECT_TRUE(e.exited) << e;
    EXPECT_EQ(e.code, 255) << e;
    const std::string log = err();
    for (const std::string& text : c.err_has) EXPECT_NE(log.find(text), std::string::npos) << text << " in:\n" << log;
    for (const LogLine& l : c.lines) EXPECT_TRUE(has_log_line(log, l.prefix, l.tail)) << l.tail << " in:\n" << log;
    EXPECT_EQ(log.find(kStartUpDone), std::string::npos) << log;
    EXPECT_EQ((out() + log).find(wrong_password), std::string::npos) << log;
  }
}

// --- The ordered stop ------------------------------------------------------------------

enum class RunKind { kDebug, kForeground, kService };

using engine_test::free_udp_port;

// Committed rows of a raw traffic file; -1 when it cannot be read.
long raw_row_count(const std::string& path) {
  sqlite3* db = nullptr;
  long n = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM iptraffic_raw", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = static_cast<long>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// A write lock on a table, held by the test's root session until the end of the scope:
// the core's next statement on that table waits.
class TableLock {
 public:
  TableLock(TestDatabase& db, const std::string& table) : db_(db) { db_.exec_root("LOCK TABLES " + table + " WRITE"); }
  ~TableLock() {
    try {
      db_.exec_root("UNLOCK TABLES");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "UNLOCK TABLES: " << e.what();
    }
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  TestDatabase& db_;
};

// The core as a console, foreground or service run over the IP-traffic fixture: account 1
// (balance 100) owns 10.0.0.0/24 at 1.0 per megabyte; NetFlow comes in on 127.0.0.1.
class CoreStop : public CoreProcess {
 protected:
  void SetUp() override {
    CoreProcess::SetUp();
    make_base();
  }

  // A fresh database with the fixture, a raw store of its own, the configuration where
  // every kind of run finds it (a service takes BasePath's obx5.cfg).
  void prepare() {
    ++round_;
    new_db().load_sql_file((source_root() / "tests/fixtures/iptraffic_e2e.sql").string());
    raw_dir_ = dir_.path + "/raw" + std::to_string(round_);
    fs::create_directory(raw_dir_);
    db().exec_root("INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '" + raw_dir_ + "')");
    port_ = free_udp_port();
    ASSERT_GT(port_, 0);
    cfg_ = write_db_config(base_ + "/obx5.cfg", "log_level=3\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                                                   std::to_string(port_) + "\nnfbuffer_exporter = 127.0.0.1\n");
  }

  void start_run(RunKind run, const std::vector<std::string>& extra_env = {}) {
    switch (run) {
      case RunKind::kDebug: start({"-d", "-c", cfg_}, extra_env); break;
      case RunKind::kForeground: start({"-c", cfg_}, extra_env); break;
      case RunKind::kService: start({"--service"}, extra_env); break;
    }
  }
  // A service reports its stop as done; a console stop ends with -1.
  static int stop_status(RunKind run) { return run == RunKind::kService ? 0 : 255; }

  // Flow A (cost 1.0) stays aggregated. Flow B (6.0, another address and so another
  // aggregate) passes the barrier and is charged at once; the collector and the classifier
  // keep the order, so once B is charged A has been aggregated. Leaves the balance at 94.
  void feed_aggregated_traffic() {
    ASSERT_TRUE(wait_for_stderr("Socket attached to 127.0.0.1:" + std::to_string(port_))) << err();
    const std::string port = std::to_string(port_);
    ASSERT_EQ(run_sender({"--port", port, "--dst", "10.0.0.5", "--bytes", "1048576"}), 0);
    ASSERT_EQ(run_sender({"--port", port, "--dst", "10.0.0.6", "--bytes", "6291456"}), 0);
    ASSERT_TRUE(wait_while_running([&] { return balance() == 94; })) << "balance " << balance() << "\n" << err();
  }

  double balance() { return account_balance(db(), 1); }
  long raw_rows() { return raw_row_count(raw_dir_ + "/iptraffic_raw.dbs"); }

  // Until a session of the core waits for a table lock.
  bool wait_for_lock_waiter() {
    const std::string sql = "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + db().user() +
                            "' AND DB = '" + db().name() + "' AND STATE LIKE 'Waiting for table%'";
    return wait_while_running([&] { return !db().query_root(sql).empty(); });
  }

  int round_ = 0;
  int port_ = -1;
  std::string raw_dir_, cfg_;
};

TEST_F(CoreStop, StopSignalsChargeTheAggregatedTrafficInOrder) {
  struct Case {
    const char* name;
    RunKind run;
    int signal;
  };
  const Case cases[] = {
      {"-d, SIGINT", RunKind::kDebug, SIGINT},
      {"foreground, SIGINT", RunKind::kForeground, SIGINT},
      {"foreground, SIGTERM", RunKind::kForeground, SIGTERM},
      {"service, SIGTERM", RunKind::kService, SIGTERM},
      {"service, SIGINT", RunKind::kService, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(prepare());
    start_run(c.run);
    ASSERT_NO_FATAL_FAILURE(feed_aggregated_traffic());
    ASSERT_EQ(kill(pid_, c.signal), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == stop_status(c.run)) << e << "\n" << err();

    // Flow A is charged by the stop, and both flows are in the raw store.
    EXPECT_EQ(balance(), 93) << err();
    EXPECT_EQ(raw_rows(), 2);
    const std::string log = err();
    const size_t reopened = log.find("Log file reopened");
    const size_t committed = log.find("BusClassif::giga_commit called.");
    const size_t dba_gone = log.find("Sub-Module 'dba' erased...");
    const size_t erased = log.find("Sub-Module 'rehash' erased...");
    ASSERT_NE(reopened, std::string::npos) << log;
    EXPECT_LT(reopened, committed) << log;
    EXPECT_LT(committed, dba_gone) << log;
    EXPECT_LT(dba_gone, erased) << log;
    EXPECT_NE(erased, std::string::npos) << log;
  }
}

TEST_F(CoreStop, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
  struct Case {
    const char* name;
    RunKind run;
    int first, second;
  };
  const Case cases[] = {
      {"-d, SIGINT twice", RunKind::kDebug, SIGINT, SIGINT},
      {"foreground, SIGTERM then SIGINT", RunKind::kForeground, SIGTERM, SIGINT},
      {"service, SIGTERM twice", RunKind::kService, SIGTERM, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(prepare());
    start_run(c.run);
    ASSERT_NO_FATAL_FAILURE(feed_aggregated_traffic());
    Exit e;
    {
      // The stop's charge of flow A waits on the account's table: the stop hangs there.
      TableLock lock(db(), "accounts");
      ASSERT_EQ(kill(pid_, c.first), 0);
      ASSERT_TRUE(wait_for_lock_waiter()) << err();
      ASSERT_EQ(kill(pid_, c.second), 0);
      e = wait_exit();
    }
    EXPECT_FALSE(e.exited) << e;
    EXPECT_EQ(e.signal, c.second) << e;
    EXPECT_EQ(balance(), 94);
    const std::string log = err();
    EXPECT_NE(log.find("Log file reopened"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sub-Module 'dba' erased..."), std::string::npos) << log;
  }
}

TEST_F(CoreStop, AStopDuringStartUpWaitsForTheCacheFill) {
  struct Case {
    const char* name;
    RunKind run;
    int signal;
    bool fill_fails;
  };
  const Case cases[] = {
      {"service, SIGTERM", RunKind::kService, SIGTERM, false},
      {"-d, SIGINT", RunKind::kDebug, SIGINT, false},
      {"foreground, SIGTERM", RunKind::kForeground, SIGTERM, false},
      // The failed start-up's status wins over the stop's.
      {"service, SIGTERM, then the fill fails", RunKind::kService, SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(prepare());
    const std::string notify_path = dir_.path + "/notify" + std::to_string(round_);
    NotifySocket notify(notify_path);
    ASSERT_TRUE(notify.ok()) << strerror(errno);
    {
      // The cache fill waits on the accounts table until the lock goes.
      TableLock lock(db(), "accounts");
      start_run(c.run, {"NOTIFY_SOCKET=" + notify_path});
      ASSERT_TRUE(wait_for_lock_waiter()) << err();
      ASSERT_EQ(kill(pid_, c.signal), 0);
      // The stop has begun before the fill goes on.
      if (c.run == RunKind::kService)
        ASSERT_EQ(notify.receive(), "STOPPING=1") << err();
      else
        ASSERT_TRUE(wait_for_stderr("User requested break!\n")) << err();
      if (c.fill_fails) db().exec_root("DROP TABLE accounts");
    }
    const Exit e = wait_exit();
    const std::string log = err();
    if (c.fill_fails) {
      EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << log;
      EXPECT_TRUE(has_log_line(log, "*CRIT  : ", "OBX5 Core: ModMap fatal init exception. Aborting")) << log;
      EXPECT_EQ(log.find("Log file reopened"), std::string::npos) << log;
      continue;
    }
    EXPECT_TRUE(e.exited && e.code == stop_status(c.run)) << e << "\n" << log;
    // The assembly ran to its end, and only then did the stop begin.
    const size_t assembled = log.find("Sub-Module 'dba:giga' inserted...");
    const size_t reopened = log.find("Log file reopened");
    const size_t erased = log.find("Sub-Module 'rehash' erased...");
    ASSERT_NE(assembled, std::string::npos) << log;
    EXPECT_LT(log.find("Sub-Module 'dba' inserted..."), assembled) << log;
    EXPECT_LT(assembled, reopened) << log;
    EXPECT_LT(reopened, log.find("Sub-Module 'dba' erased...")) << log;
    EXPECT_NE(erased, std::string::npos) << log;
    EXPECT_EQ(count_of(log, "MySQL connection closed"), 6u) << log;
  }
}

}  // namespace

// The whole core on a small month: a fee due since yesterday is charged at start, the
// account that it takes below zero is blocked for funds (37, then 16), the period that ends
// a few seconds later is closed and its invoice reaches the SMTP sink; SIGINT stops it in
// order.
TEST_F(CoreProcess, ChargesBlocksClosesAPeriodAndMailsItsInvoice) {
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "");
  const int now = static_cast<int>(time(nullptr));
  const int end = now + 10;
  const std::string raw = dir_.path + "/raw/";
  fs::create_directory(raw);
  db().exec_root(format_string(
      "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
      "static_id) VALUES (2, %d, %d, 1048576, 86400, 86400, 2);"
      "INSERT INTO accounts (id, balance, account_name, discount_period_id, flags, int_status) "
      "VALUES (1, 10, 'ann', 2, 1, 1);"
      "INSERT INTO users (id, login, basic_account, discount_period_id, full_name, email, is_send_invoice) "
      "VALUES (1, 'ann', 1, 2, 'Ann', 'ann@example.org', 1);"
      "INSERT INTO users_accounts (uid, account_id) VALUES (1, 1);"
      "INSERT INTO services_data (id, service_type, service_name) VALUES (10, 2, 'Абонентская плата');"
      "INSERT INTO periodic_services_data (id, cost, discount_method) VALUES (10, 30, 1);"
      "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (20, 1, 1, 10);"
      "INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES (20, 2, %d);"
      "INSERT INTO banks (id, bic, name) VALUES (7, '044525225', 'Банк');"
      "INSERT INTO supplier_info (id, name, bank_id, account) VALUES (1, 'Связь', 7, '40702810900000000001');"
      "INSERT INTO obx5_settings (variable, value) VALUES ('smtp_relay', '127.0.0.1'), ('smtp_port', '%d'), "
      "('raw_prefix', '%s')",
      end - 86400, end, end - 86400, sink.port(), raw.c_str()));
  const std::string cfg = write_db_config(dir_.path + "/obx5.cfg", "nfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                                                                       std::to_string(free_udp_port()) + "\n");
  start({"-d", "-c", cfg});

  const auto value = [this](const std::string& sql) {
    const auto rows = db().query_root(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  };
  EXPECT_TRUE(wait_while_running([&] {
    return value("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=20 AND comment='Periodic discount'") !=
           "0";
  })) << err();
  EXPECT_TRUE(wait_while_running([&] {
    return value("SELECT COUNT(*) FROM blocks_info WHERE what_blocked=2 AND account_id=1 AND block_type=1 AND "
                 "is_deleted=0") == "1";
  })) << "the funds block\n" << err();
  EXPECT_TRUE(wait_while_running([&] { return value("SELECT is_expired FROM discount_periods WHERE id=2") == "1"; }))
      << err();
  EXPECT_NE(value("SELECT discount_period_id FROM users WHERE id=1"), "2");
  EXPECT_TRUE(wait_while_running([&] { return !sink.messages().empty(); })) << err();
  const std::vector<std::string> mails = sink.messages();
  ASSERT_FALSE(mails.empty());
  mailtest::StoredMail mail;
  ASSERT_EQ(mailtest::decode_mail(mails.front(), &mail), "");
  EXPECT_EQ(mail.rcpt_to, "ann@example.org");
  ASSERT_EQ(mail.attachments.size(), 1u);
  EXPECT_EQ(mail.attachments[0].name, "1_" + value("SELECT MAX(id) FROM invoices WHERE account_id=1") + ".html");
  EXPECT_NE(mail.attachments[0].data.find("Абонентская плата(20)"), std::string::npos);

  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit e = wait_exit();
  EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
}

namespace {

// The firewall end to end: a real agent logs in to the core with -f over TLS and gets the
// on-rule of the IP-traffic subscriber (resync), then traffic drives the account below zero,
// its internet goes off (bus message 38) and the agent runs the off-rule. The rules are plain
// commands the agent starts itself, without a shell.
TEST_F(CoreStop, AFundsBlockRunsTheOffRuleOnTheAgent) {
  prepare();
  test_support::TempDir certs("obx5_core_fw_certs");
  ASSERT_EQ(platform_run({"/bin/bash", OBX5_LUMO_MAKE_CERTS, certs.path}), 0);
  const std::string out = dir_.path + "/fw";
  fs::create_directory(out);
  db().exec_root(
      "UPDATE accounts SET balance = 5 WHERE id = 1;"
      "INSERT INTO system_accounts (id, login, password, ip, mask) VALUES (-9, 'rfw1', 'rfw1-pw', 2130706433, "
      "4294967295);"
      "INSERT INTO system_group_info (id, name, info) VALUES (2, 'agents', '');"
      "INSERT INTO system_groups (group_id, user_id) VALUES (2, -9);"
      "INSERT INTO system_rights (group_id, fid) VALUES (2, 160);"
      "INSERT INTO firewall_rules (rule_on, rule_off, router_id, uid) VALUES ('/usr/bin/touch " +
      out + "/fw-UID-UIP-UBITS-on', '/usr/bin/touch " + out + "/fw-UID-off', 0, 1)");
  const int port = engine_test::free_tcp_port();
  cfg_ = write_db_config(base_ + "/obx5.cfg",
                         "nfbuffer_host = 127.0.0.1\nnfbuffer_port = " + std::to_string(port_) +
                             "\nnfbuffer_exporter = 127.0.0.1\nlumo_bind_host = 127.0.0.1\nlumo_bind_port = " +
                             std::to_string(port) + "\nlumo_lib_file = " + OBX5_LUMO_FW +
                             "\nlumo_ssl_cert_file = " + certs.file("server.pem") +
                             "\nlumo_ssl_key_file = " + certs.file("server.key") + "\n");
  start_run(RunKind::kDebug);
  ASSERT_TRUE(wait_for_stderr("Ready to accept connections on 127.0.0.1:" + std::to_string(port))) << err();

  const std::string rfw_cfg = write_config("rfw5.cfg", "core_host = 127.0.0.1\ncore_port = " + std::to_string(port) +
                                                           "\nrfw_login = rfw1\nrfw_password = rfw1-pw\n"
                                                           "rfw_ssl_type = tls1\nrfw_ssl_ca_file = " +
                                                           certs.file("ca.pem") + "\nrfw_name = edge\nlog_level = 3\n");
  int rc = 0;
  const pid_t agent = engine_test::spawn(OBX5_RFW_BINARY, {"-f", "-c", rfw_cfg}, engine_test::core_environment(),
                                         dir_.path + "/rfw.out", dir_.path + "/rfw.err", "", &rc);
  ASSERT_GT(agent, 0) << strerror(rc);
  const auto stop_agent = [&] {
    kill(agent, SIGTERM);
    int ws = 0;
    waitpid(agent, &ws, 0);
    return ws;
  };

  const bool on = wait_while_running([&] { return fs::exists(out + "/fw-1-10.0.0.0-24-on"); });
  EXPECT_TRUE(on) << err() << "\nagent:\n" << read_file(dir_.path + "/rfw.err");
  if (on) {
    ASSERT_TRUE(wait_for_stderr("Socket attached to 127.0.0.1:" + std::to_string(port_))) << err();
    ASSERT_EQ(run_sender({"--port", std::to_string(port_), "--dst", "10.0.0.6", "--bytes", "6291456"}), 0);
    EXPECT_TRUE(wait_while_running([&] { return fs::exists(out + "/fw-1-off"); }))
        << "balance " << balance() << "\n" << err() << "\nagent:\n" << read_file(dir_.path + "/rfw.err");
  }
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit e = wait_exit();
  EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
  const int ws = stop_agent();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << read_file(dir_.path + "/rfw.err");
  const std::string log = err();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("rfw1-pw"), std::string::npos) << "a password in the core's log";
  EXPECT_EQ(read_file(dir_.path + "/rfw.err").find("rfw1-pw"), std::string::npos) << "a password in the agent's log";
}

}  // namespace
