// A soak run of the real program: obx5_core -d against a MariaDB server of its own, with 1000
// IP-traffic subscribers, takes NetFlow v5 over UDP on 127.0.0.1 for about a minute while its
// database sessions are killed every few seconds and the server is stopped and started once.
// After an orderly stop every flow must be in the raw store, the bytes charged and counted
// per link must be the bytes sent to covered addresses, and the ledger must reconcile.
// The server is private because the test restarts it; it lives under the build tree and is
// made anew by every run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/netflow/v5/NetflowV5.h"
#include "core/engine/rawstore/DBAGiga.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "core/engine/tests/SoakFixture.h"
#include "platform/Socket.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/Files.h"
#include "tests/support/LedgerCheck.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

const std::string kBinary = OBX5_CORE_BINARY;
const std::string kMariadbSh = OBX5_MARIADB_SH;
const std::string kSoakDir = OBX5_SOAK_DIR;

constexpr int kSubscribers = 1000;
// 30 records every 10 ms: 3000 flows a second for a minute.
constexpr size_t kRecordsPerDatagram = nfv5::kMaxRecords;
constexpr auto kDatagramEvery = 10ms;
constexpr int kDatagrams = 6000;
constexpr int kUncoveredPercent = 10;
constexpr auto kKillEvery = 4s;
constexpr auto kRestartAfter = 25s;
constexpr int kAggregationInterval = 5;  // seconds
constexpr uint64_t kSeed = 20240101;

// Each well inside the ctest time-out, so the test fails and tears down by itself.
constexpr auto kCoreUpDeadline = 30s;
constexpr auto kDrainDeadline = 30s;
constexpr auto kExitDeadline = 60s;

using test_support::read_file;

// The last lines of a text (the newline that ends it does not count).
std::string tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t n = 0; n < lines; ++n) {
    if (at == 0) return text;
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

using test_support::count_of;

std::map<std::string, std::string> read_env(const std::string& path) {
  std::map<std::string, std::string> env;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  return env;
}

// Runs argv with stdout and stderr appended to log; its exit status, or -1.
int run_logged(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A root session over the socket for the chaos thread. The restart cuts it too, so it opens
// again when it finds itself gone.
class RootSession {
 public:
  explicit RootSession(std::string socket) : socket_(std::move(socket)) {}
  ~RootSession() { close(); }
  RootSession(const RootSession&) = delete;
  RootSession& operator=(const RootSession&) = delete;

  // The rows, or nothing when the statement failed. A session found gone is opened again
  // once for the same statement.
  std::optional<Rows> query(const std::string& sql) {
    for (int attempt = 0;; ++attempt) {
      if (!h_ && !open()) return std::nullopt;
      if (mysql_real_query(h_, sql.data(), sql.size()) == 0) break;
      // Client-side codes (2000 and up) mean the session is gone; a server error leaves it usable.
      const bool gone = mysql_errno(h_) >= 2000;
      if (gone) close();
      if (!gone || attempt > 0) return std::nullopt;
    }
    Rows rows;
    if (MYSQL_RES* res = mysql_store_result(h_)) {
      const unsigned columns = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        auto& out = rows.emplace_back();
        for (unsigned i = 0; i < columns; ++i) out.emplace_back(row[i] ? row[i] : "");
      }
      mysql_free_result(res);
    }
    return rows;
  }
 private:
  bool open() {
    h_ = mysql_init(nullptr);
    if (!h_) return false;
    const unsigned timeout = 5;
    mysql_options(h_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (!mysql_real_connect(h_, nullptr, "root", nullptr, nullptr, 0, socket_.c_str(), 0)) {
      close();
      return false;
    }
    return true;
  }
  void close() {
    if (h_) mysql_close(h_);
    h_ = nullptr;
  }

  std::string socket_;
  MYSQL* h_ = nullptr;
};

// The core's UDP socket as the kernel lists it in /proc/net/udp.
struct UdpSocketState {
  bool found = false;
  uint64_t rx_queue = 0;  // bytes not yet read
  uint64_t drops = 0;     // datagrams lost to a full receive buffer
};

UdpSocketState udp_socket_state(int port) {
  char local[32];
  snprintf(local, sizeof local, "0100007F:%04X", port);
  UdpSocketState st;
  std::istringstream in(read_file("/proc/net/udp"));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, addr, rem, state, queues, timer, retr, uid, timeout, inode, ref, pointer;
    uint64_t drops = 0;
    if (!(f >> sl >> addr >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode >> ref >> pointer >>
          drops) ||
        addr != local)
      continue;
    st.found = true;
    st.rx_queue = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    st.drops = drops;
  }
  return st;
}

using engine_test::free_udp_port;

// What the raw store files of a folder hold, the live one and any rotated ones.
struct RawTotals {
  int64_t rows = 0;
  int64_t bytes = 0;
  std::map<int, int64_t> link_rows;   // by slink_id, 0 for no link
  std::map<int, int64_t> link_bytes;
  std::string error;
};

RawTotals read_raw_store(const std::string& dir, bool per_link) {
  RawTotals t;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("iptraffic_raw", 0) != 0 || entry.path().extension() != ".dbs") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      t.error = "cannot open " + entry.path().string();
      sqlite3_close(db);
      continue;
    }
    sqlite3_busy_timeout(db, 2000);
    const char* sql = per_link ? "SELECT slink_id, COUNT(*), SUM(doctets) FROM iptraffic_raw GROUP BY slink_id"
                               : "SELECT 0, COUNT(*), 0 FROM iptraffic_raw";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      t.error = name + ": " + sqlite3_errmsg(db);  // a live file before its table exists
    } else {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const int link = sqlite3_column_int(st, 0);
        t.rows += sqlite3_column_int64(st, 1);
        t.bytes += sqlite3_column_int64(st, 2);
        t.link_rows[link] += sqlite3_column_int64(st, 1);
        t.link_bytes[link] += sqlite3_column_int64(st, 2);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  if (ec) t.error = dir + ": " + ec.message();
  return t;
}

// Builds NetFlow v5 datagrams of random flows from outside to the subscribers (and some to
// uncovered addresses) and sends them to the collector; remembers what went out.
class FlowSender {
 public:
  struct Sent {
    int64_t datagrams = 0;
    int64_t failed_datagrams = 0;
    int64_t flows = 0;
    int64_t bytes = 0;
    int64_t covered_flows = 0;
    int64_t covered_bytes = 0;
    std::map<int, int64_t> link_bytes;
    std::map<int, int64_t> link_flows;
  };

  FlowSender(int port, const std::vector<SoakSubscriber>& subs) : subs_(subs), rng_(kSeed) {
    fd_ = platform::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const SoakSubscriber& s : subs_)
      if (s.size() == 1) singles_.push_back(&s);
    first_free_ = soak_first_free_address(static_cast<int>(subs_.size()));
  }
  bool ok() const { return fd_.valid(); }

  // One datagram; its flows count as sent only when the whole datagram went out.
  void send_one(uint32_t uptime_ms) {
    FlowRecord recs[kRecordsPerDatagram];
    Sent add;
    for (FlowRecord& r : recs) {
      const Flow f = next_flow();
      r.srcaddr = f.src;
      r.dstaddr = f.dst;
      r.input = 1;
      r.output = 2;
      r.dPkts = f.bytes / 1400 + 1;
      r.dOctets = f.bytes;
      r.First = uptime_ms > 1000 ? uptime_ms - 1000 : 0;
      r.Last = uptime_ms;
      r.srcport = static_cast<uint16_t>(f.bytes % 16384 + 1024);
      r.dstport = 443;
      r.tcp_flags = 0x18;
      r.prot = 6;
      ++add.flows;
      add.bytes += f.bytes;
      if (f.link != 0) {
        ++add.covered_flows;
        add.covered_bytes += f.bytes;
        add.link_bytes[f.link] += f.bytes;
        ++add.link_flows[f.link];
      }
    }
    nfv5::DatagramHeader head;
    head.sys_uptime = uptime_ms;
    const std::vector<uint8_t> d = nfv5::encode_datagram(recs, head);
    const ssize_t n =
        sendto(fd_.get(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    if (n != static_cast<ssize_t>(d.size())) {
      ++sent_.failed_datagrams;
      return;
    }
    ++sent_.datagrams;
    sent_.flows += add.flows;
    sent_.bytes += add.bytes;
    sent_.covered_flows += add.covered_flows;
    sent_.covered_bytes += add.covered_bytes;
    for (const auto& [link, b] : add.link_bytes) sent_.link_bytes[link] += b;
    for (const auto& [link, c] : add.link_flows) sent_.link_flows[link] += c;
  }

  const Sent& sent() const { return sent_; }

 private:
  struct Flow {
    uint32_t src, dst, bytes;
    int link;  // 0: the destination is uncovered
  };

  Flow next_flow() {
    Flow f{};
    f.src = 0xC6336400 | static_cast<uint32_t>(rng_() % 256);  // 198.51.100.x: nobody's
    // Mostly small flows; a few big ones, some alone past the aggregation barrier (5 units).
    f.bytes = rng_() % 200 == 0 ? static_cast<uint32_t>(4 * 1048576 + rng_() % (4 * 1048576))
                                : static_cast<uint32_t>(40 + rng_() % 65000);
    if (static_cast<int>(rng_() % 100) < kUncoveredPercent) {
      // Half right beside a single-address group, half past every slot.
      if (rng_() % 2 == 0 && !singles_.empty())
        f.dst = singles_[rng_() % singles_.size()]->net + 1 + static_cast<uint32_t>(rng_() % 3);
      else
        f.dst = first_free_ + static_cast<uint32_t>(rng_() % (0x0A01FFFFu - first_free_ + 1));
      f.link = 0;
      return f;
    }
    const SoakSubscriber& s = subs_[rng_() % subs_.size()];
    f.dst = s.net + static_cast<uint32_t>(rng_() % s.size());
    f.link = s.link_id;
    return f;
  }

  const std::vector<SoakSubscriber>& subs_;
  std::vector<const SoakSubscriber*> singles_;
  uint32_t first_free_ = 0;
  std::mt19937_64 rng_;
  platform::UniqueFd fd_;
  sockaddr_in to_{};
  Sent sent_;
};

// The faults while the flows come in: every kKillEvery the core's sessions are killed, and
// once, after kRestartAfter, the server is stopped and started again. One thread, stopped by
// a flag and a wake-up; the restart itself runs to its end (mariadb.sh bounds it).
class Chaos {
 public:
  struct Stats {
    int kill_rounds = 0;
    int sessions_killed = 0;
    int failed_rounds = 0;  // the server did not answer the list
    bool restarted = false;
    int restart_status = -1;
    double restart_seconds = 0;
  };

  Chaos(std::string root_socket, std::string user, std::string db, std::function<int()> restart)
      : root_(std::move(root_socket)), user_(std::move(user)), db_(std::move(db)), restart_(std::move(restart)) {}
  ~Chaos() { stop(); }

  void start() { thread_ = std::thread(&Chaos::run, this); }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  const Stats& stats() const { return stats_; }

 private:
  void run() {
    const auto t0 = Clock::now();
    auto next_kill = t0 + kKillEvery;
    const auto restart_at = t0 + kRestartAfter;
    for (;;) {
      const auto wake = stats_.restarted ? next_kill : std::min(next_kill, restart_at);
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_until(lock, wake, [&] { return stop_; })) return;
      }
      if (!stats_.restarted && Clock::now() >= restart_at) {
        const auto before = Clock::now();
        stats_.restart_status = restart_();
        stats_.restarted = true;
        stats_.restart_seconds = std::chrono::duration<double>(Clock::now() - before).count();
        next_kill = Clock::now() + kKillEvery;
        continue;
      }
      kill_sessions();
      next_kill += kKillEvery;
    }
  }

  void kill_sessions() {
    ++stats_.kill_rounds;
    const auto ids = root_.query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + user_ +
                                 "' AND DB = '" + db_ + "'");
    if (!ids) {
      ++stats_.failed_rounds;
      return;
    }
    // A session may end between the list and its KILL; that one is simply not counted.
    for (const auto& row : *ids)
      if (root_.query("KILL " + row.at(0))) ++stats_.sessions_killed;
  }

  RootSession root_;
  const std::string user_, db_;
  const std::function<int()> restart_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
  Stats stats_;  // the thread's until it is joined
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    server_dir_ = kSoakDir + "/server";
    run_dir_ = kSoakDir + "/run";
    raw_dir_ = run_dir_ + "/raw";
    server_log_ = kSoakDir + "/mariadb.log";
    // A run that was cut off may have left its server behind: stop it, then start afresh.
    if (fs::exists(server_dir_)) run_logged({"bash", kMariadbSh, "stop", server_dir_}, "/dev/null");
    std::error_code ec;
    fs::remove_all(kSoakDir, ec);
    ASSERT_FALSE(ec) << kSoakDir << ": " << ec.message();
    fs::create_directories(raw_dir_);
    server_up_ = true;  // a stop is harmless when the start failed
    ASSERT_EQ(mariadb("start"), 0) << read_file(server_log_);
    env_path_ = server_dir_ + "/env";
  }

  void TearDown() override {
    if (chaos_) chaos_->stop();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    after_.reset();
    // Its root session died with the restart, so it cannot drop its (by then empty)
    // database and says so; the server's files go with the folder.
    db_.reset();
    if (server_up_ && mariadb("stop") != 0) ADD_FAILURE() << read_file(server_log_);
    if (HasFailure()) {
      std::cout << "Kept for a look: " << kSoakDir << " (the core's log: " << core_err_ << ")\n";
    } else {
      std::error_code ec;
      fs::remove_all(kSoakDir, ec);
    }
  }

  int mariadb(const std::string& cmd) { return run_logged({"bash", kMariadbSh, cmd, server_dir_}, server_log_); }

  void start_core(const std::string& config) {
    core_err_ = run_dir_ + "/core.stderr";
    std::vector<std::string> env = engine_test::core_environment();
    // No BasePath: the machine's own settings are never read.
    env.push_back("OBX5_REGISTRY_FILE=" + run_dir_ + "/registry");
    env.push_back("OBX5_UNIT_DIR=" + run_dir_);
    int rc = 0;
    pid_ = engine_test::spawn(kBinary, {"-d", "-c", config}, env, run_dir_ + "/core.stdout", core_err_, run_dir_, &rc);
    if (pid_ < 0) FAIL() << "posix_spawn " << kBinary << ": " << strerror(rc);
  }

  // Up once the collector has its socket and the console signals are caught (the end of
  // start-up); false when the core ended or the deadline passed.
  bool wait_core_up(int port) {
    const std::string attached = "Socket attached to 127.0.0.1:" + std::to_string(port);
    const std::string status = "/proc/" + std::to_string(pid_) + "/status";
    bool up = false;
    test_support::wait_until(
        [&] {
          if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          unsigned long long caught = 0;
          std::istringstream in(read_file(status));
          for (std::string line; std::getline(in, line);) sscanf(line.c_str(), "SigCgt: %llx", &caught);
          up = (caught & 1ULL << (SIGTERM - 1)) && read_file(core_err_).find(attached) != std::string::npos;
          return up;
        },
        kCoreUpDeadline, 20ms);
    return up;
  }

  // The exit status, or -1 (then it is killed) when it outlives the deadline or a signal ends it.
  int wait_core_exit() {
    int ws = 0;
    if (!test_support::wait_until([&] { return waitpid(pid_, &ws, WNOHANG) == pid_; }, kExitDeadline, 20ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &ws, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

  // A live root session on the core's tables: the restart cut db_'s, so its tables move to
  // a fresh database whose TestDatabase has one.
  TestDatabase& tables_after_restart() {
    const std::string empty = run_dir_ + "/empty.sql";
    std::ofstream(empty).close();
    after_ = std::make_unique<TestDatabase>(env_path_, empty);
    const Rows tables = after_->query_root("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                           db_->name() + "'");
    std::string rename;
    for (const auto& t : tables)
      rename += (rename.empty() ? "RENAME TABLE " : ", ") + ("`" + db_->name() + "`.`" + t.at(0) + "` TO `" +
                                                              after_->name() + "`.`" + t.at(0) + "`");
    if (!rename.empty()) after_->exec_root(rename);
    return *after_;
  }

  std::string server_dir_, run_dir_, raw_dir_, server_log_, env_path_, core_err_;
  bool server_up_ = false;
  std::unique_ptr<TestDatabase> db_, after_;
  std::unique_ptr<Chaos> chaos_;
  pid_t pid_ = -1;
};

// Per link: the expected amount and what the database holds; a line per mismatch, at most
// a few, and how many there were.
std::string compare_per_link(const char* what, const std::vector<SoakSubscriber>& subs,
                             const std::map<int, int64_t>& want, const std::map<int, int64_t>& got) {
  int mismatches = 0;
  int64_t missing = 0;
  std::string lines;
  for (const SoakSubscriber& s : subs) {
    const auto w = want.find(s.link_id);
    const auto g = got.find(s.link_id);
    const int64_t wv = w == want.end() ? 0 : w->second;
    const int64_t gv = g == got.end() ? 0 : g->second;
    if (wv == gv) continue;
    missing += wv - gv;
    if (++mismatches <= 5)
      lines += "  link " + std::to_string(s.link_id) + ": sent " + std::to_string(wv) + ", " + what + " " +
               std::to_string(gv) + "\n";
  }
  if (mismatches == 0) return "";
  return std::to_string(mismatches) + " of " + std::to_string(subs.size()) + " links differ in " + what +
         " (sent less found: " + std::to_string(missing) + " bytes), e.g.\n" + lines;
}

std::map<int, int64_t> per_link(const Rows& rows) {
  std::map<int, int64_t> m;
  for (const auto& r : rows) m[std::stoi(r.at(0))] += std::stoll(r.at(1));
  return m;
}

TEST_F(Soak, NetflowIsChargedWholeThroughKilledSessionsAndARestart) {
  db_ = std::make_unique<TestDatabase>(env_path_);
  const std::vector<SoakSubscriber> subs = make_soak_subscribers(kSubscribers);
  db_->exec_root(soak_fixture_sql(subs));
  db_->exec_root("INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '" + raw_dir_ +
                 "'), ('traffic_agregation_interval', '" + std::to_string(kAggregationInterval) + "')");
  const LedgerSnapshot before = take_ledger_snapshot(*db_);
  ASSERT_EQ(before.balances.size(), static_cast<size_t>(kSubscribers));

  const int port = free_udp_port();
  ASSERT_GT(port, 0);
  const std::string config = db_->write_core_config(
      run_dir_, "dbcount = 4\ndatabase_reconnect_sleep = 1\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                    std::to_string(port) + "\nnfbuffer_exporter = 127.0.0.1\nlog_file_verificator = " + run_dir_ +
                    "/repair.sql\n");
  start_core(config);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(wait_core_up(port)) << tail(read_file(core_err_), 40);

  chaos_ = std::make_unique<Chaos>(read_env(env_path_)["OBX5_DB_ROOT_SOCKET"], db_->user(), db_->name(), [this] {
    const int stopped = mariadb("stop");
    return stopped != 0 ? stopped : mariadb("start");
  });
  FlowSender sender(port, subs);
  ASSERT_TRUE(sender.ok()) << strerror(errno);
  chaos_->start();
  const auto t0 = Clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    std::this_thread::sleep_until(t0 + i * kDatagramEvery);
    if (i % 100 == 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      FAIL() << "the core ended during the run:\n" << tail(read_file(core_err_), 40);
    }
    sender.send_one(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now() - t0).count()) + 1000);
  }
  const double send_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  chaos_->stop();
  const Chaos::Stats chaos = chaos_->stats();
  const FlowSender::Sent& sent = sender.sent();
  // The harness itself: the faults happened and every datagram left.
  ASSERT_TRUE(chaos.restarted);
  ASSERT_EQ(chaos.restart_status, 0) << tail(read_file(server_log_), 40);
  EXPECT_GT(chaos.sessions_killed, 0);
  EXPECT_EQ(sent.failed_datagrams, 0);

  // Drained: the socket is read empty and all but the last uncommitted rows are stored; the
  // stop stores and commits the rest. A core that lost flows never gets there; the checks
  // below then say how many.
  UdpSocketState udp;
  RawTotals stored;
  bool ended = false;
  test_support::wait_until(
      [&] {
        udp = udp_socket_state(port);
        stored = read_raw_store(raw_dir_, false);
        if (udp.found && udp.rx_queue == 0 && stored.rows > sent.flows - DBAGiga::kCommitEvery) return true;
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        return ended;
      },
      kDrainDeadline, 100ms);
  if (ended) {
    pid_ = -1;
    FAIL() << "the core ended during the run:\n" << tail(read_file(core_err_), 40);
  }
  EXPECT_TRUE(udp.found) << "the core's socket on port " << port << " is gone";
  EXPECT_EQ(udp.drops, 0u) << "the kernel dropped datagrams: the raw row count cannot match";

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  // The console stop's status; a signal or the deadline reads as -1.
  EXPECT_EQ(wait_core_exit(), 255) << tail(read_file(core_err_), 40);
  const std::string log = read_file(core_err_);
  EXPECT_EQ(count_of(log, "User requested break!"), 1u);

  std::cout << "sent " << sent.flows << " flows (" << sent.covered_flows << " covered, " << sent.covered_bytes
            << " bytes) in " << send_seconds << " s; " << chaos.kill_rounds << " kill rounds, "
            << chaos.sessions_killed << " sessions killed, " << chaos.failed_rounds << " rounds without server; "
            << "restart took " << chaos.restart_seconds << " s; core log: "
            << count_of(log, "MySQL query failed: ") << " failed statements, "
            << count_of(log, "Trying to reconnect") << " retries\n";

  // The raw store: every flow once, with its bytes, under the link of its destination.
  const RawTotals raw = read_raw_store(raw_dir_, true);
  EXPECT_EQ(raw.error, "");
  EXPECT_EQ(raw.rows, sent.flows);
  EXPECT_EQ(raw.bytes, sent.bytes);
  EXPECT_EQ(raw.link_rows.count(0) ? raw.link_rows.at(0) : 0, sent.flows - sent.covered_flows);
  const std::string raw_links = compare_per_link("raw bytes", subs, sent.link_bytes, raw.link_bytes);
  EXPECT_TRUE(raw_links.empty()) << raw_links;

  // The database: charged bytes and link counters, then the ledger.
  TestDatabase& after = tables_after_restart();
  const Rows total = after.query_root("SELECT COALESCE(SUM(bytes), 0) FROM discount_transactions_iptraffic_all");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(std::stoll(total[0][0]), sent.covered_bytes) << "bytes charged vs bytes sent to covered addresses";
  const std::string charged_links = compare_per_link(
      "charged bytes", subs, sent.link_bytes,
      per_link(after.query_root(
          "SELECT slink_id, SUM(bytes) FROM discount_transactions_iptraffic_all GROUP BY slink_id")));
  EXPECT_TRUE(charged_links.empty()) << charged_links;
  const std::string counted_links = compare_per_link(
      "downloaded.qnt", subs, sent.link_bytes,
      per_link(after.query_root("SELECT downloaded_id, qnt FROM downloaded WHERE tclass_id = 1 AND is_deleted = 0")));
  EXPECT_TRUE(counted_links.empty()) << counted_links;

  const std::vector<std::string> ledger = ledger_check(after, before);
  std::string shown;
  for (size_t i = 0; i < ledger.size() && i < 20; ++i) shown += ledger[i] + "\n";
  EXPECT_TRUE(ledger.empty()) << ledger.size() << " ledger mismatches, e.g.\n" << shown;
}

}  // namespace
