// The month-end close of one discount period shared by 1000 IP-traffic links (1000 accounts,
// one user and one link each, all on the period themselves), on a transaction of its own as
// the timed events run it. Each link has two traffic classes with prepaid units, counters in
// both and an aggregate per class, so the close writes invoices and carries prepaid traffic
// over. Every iteration closes the period the previous one moved everything to, after its
// counters and aggregates were filled again outside the measure.
// BM_PeriodCloseTariffChange: another 1000 accounts with internet on change their tariff at
// the close of their own period: each IP-traffic link is replaced by one on the new tariff's
// service of the same parent and deleted, the internet switched off and on around it. The
// tariffs swap back and forth from one iteration to the next.
//   links_per_s     links closed per second of BEGIN, close and COMMIT
//   stmts_per_link  statements the close sends through the data module, per link (BEGIN and
//                   COMMIT not among them)
//   trips_per_link  round trips to the server they take (held statements go with the next)
//   lock_hold_ms    the close call per close, which holds the cache mask throughout (the
//                   pending traffic it charges first: none here, no classifier)
//   lock_hold_ms_per_link  the same per link
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start);
// without it the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchDatabase.h"
#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/MySQLCtx.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/LockSet.h"
#include "tests/db/TestDatabase.h"

namespace {

constexpr int kLinks = 1000;
constexpr int kFirstLink = 1001;  // link of account i: kFirstLink - 1 + i
// The tariff-change accounts 1001-2000 on period 3, tariff link = account id; tariff 5
// has service 21, tariff 6 service 22, both of parent 102.
constexpr int kFirstChanging = 1001;
constexpr int kPeriodLength = 2592000;
constexpr int64_t kMByte = 1048576;

class CountingDBA : public TransactionDBA {
 public:
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    ++count;
    return TransactionDBA::exec_slot(stmt, result, log_text);
  }
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    ++count;
    return TransactionDBA::select_slot(stmt, result, log_text);
  }
  long count = 0;
};

// One class's counters at the end of a period; the same formulas fill the rows in refill().
// Class 1 ends under or over its 1 GiB prepaid, class 2 around its 512 MiB; some links have
// old or custom prepaid traffic left.
struct Counters {
  int64_t qnt, old_prepay, custom_prepay;
};
Counters counters_of(int link, int tclass) {
  if (tclass == 1) return {link * 7919 % 1536 * kMByte, link % 4 * 128 * kMByte, link % 10 == 0 ? 256 * kMByte : 0};
  return {link * 104729 % 768 * kMByte, 0, 0};
}

// The first period starts in 2001 so that some hundred 30-day successors still end before
// 2038. Not period 1: that one is never retired.
const char* const kFixture =
    "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
    "static_id, is_expired) VALUES (2, 1000000000, 1002592000, 1048576, 2592000, 2592000, 1, 0);"
    "INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, flags, int_status) "
    "SELECT seq, 1000, CONCAT('a', seq), 0, 2, 1, 1 FROM seq_1_to_1000;"
    "INSERT INTO users (id, login, basic_account, discount_period_id, full_name, email) "
    "SELECT seq, CONCAT('u', seq), seq, 2, CONCAT('User ', seq), CONCAT('u', seq, '@example.org') "
    "FROM seq_1_to_1000;"
    "INSERT INTO users_accounts (uid, account_id) SELECT seq, seq FROM seq_1_to_1000;"
    "INSERT INTO t_class (id, t_class_name) VALUES (1, 'Internet'), (2, 'Local');"
    "INSERT INTO services_data (id, service_type, service_name, comission_value) VALUES (11, 3, 'Internet', 0);"
    "INSERT INTO periodic_services_data (id, cost, discount_method) VALUES (11, 0, 1);"
    "INSERT INTO iptraffic_services_data (id, tst_id) VALUES (11, 1);"
    "INSERT INTO traf_serv_tclasses (tst_id, tclass_id, prepaid_units, prepaid_units_max) VALUES "
    "(1, 1, 1073741824, 1610612736), (1, 2, 536870912, 0);"
    "INSERT INTO service_links (id, user_id, account_id, service_id) SELECT seq + 1000, seq, seq, 11 "
    "FROM seq_1_to_1000;"
    "INSERT INTO periodic_service_links (id, discount_period_id, start_date) SELECT seq + 1000, 2, 1000000000 "
    "FROM seq_1_to_1000;"
    "INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id) SELECT seq + 1000, seq, seq + 1000 "
    "FROM seq_1_to_1000;"
    "INSERT INTO ip_groups (ip_group_id, ip, mask) SELECT seq, 167772160 + seq, 4294967295 FROM seq_1_to_1000;"
    "INSERT INTO downloaded (downloaded_id, tclass_id) SELECT seq + 1000, t FROM seq_1_to_1000, "
    "(SELECT 1 AS t UNION ALL SELECT 2) c;"
    "INSERT INTO dtagg_iptraffic (slink_id, base_cost, tclass, ipid) SELECT seq + 1000, 0.01, t, 0 "
    "FROM seq_1_to_1000, (SELECT 1 AS t UNION ALL SELECT 2) c;"
    // The tariff changes.
    "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
    "static_id, is_expired) VALUES (3, 1000000000, 1002592000, 1048576, 2592000, 2592000, 2, 0);"
    "INSERT INTO tariffs (id, name) VALUES (5, 'A'), (6, 'B');"
    "INSERT INTO services_data (id, service_type, service_name, tariff_id, parent_service_id, comission_value) "
    "VALUES (102, 3, 'Traffic', 0, 102, 0), (21, 3, 'Traffic A', 5, 102, 0), (22, 3, 'Traffic B', 6, 102, 0);"
    "INSERT INTO tariffs_services_link (tariff_id, service_id) VALUES (5, 21), (6, 22);"
    "INSERT INTO periodic_services_data (id, cost, discount_method) VALUES (102, 0, 1), (21, 0, 1), (22, 0, 1);"
    "INSERT INTO iptraffic_services_data (id, tst_id) VALUES (102, 1), (21, 1), (22, 1);"
    "INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, flags, int_status) "
    "SELECT seq, 1000, CONCAT('a', seq), 0, 3, 1, 1 FROM seq_1001_to_2000;"
    "INSERT INTO users (id, login, basic_account, discount_period_id, full_name, email) "
    "SELECT seq, CONCAT('u', seq), seq, 3, CONCAT('User ', seq), CONCAT('u', seq, '@example.org') "
    "FROM seq_1001_to_2000;"
    "INSERT INTO users_accounts (uid, account_id) SELECT seq, seq FROM seq_1001_to_2000;"
    "INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id, discount_period_id, link_date) "
    "SELECT seq, seq, 5, 6, 3, 1000000000 FROM seq_1001_to_2000;"
    "INSERT INTO service_links (id, user_id, account_id, service_id, tariff_link_id) SELECT seq + 2000, seq, seq, 21, "
    "seq FROM seq_1001_to_2000;"
    "INSERT INTO periodic_service_links (id, discount_period_id, start_date) SELECT seq + 2000, 3, 1000000000 "
    "FROM seq_1001_to_2000;"
    "INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id) SELECT seq + 2000, seq, seq + 2000 "
    "FROM seq_1001_to_2000;"
    "INSERT INTO ip_groups (ip_group_id, ip, mask) SELECT seq, 167772160 + seq, 4294967295 FROM seq_1001_to_2000;"
    "INSERT INTO downloaded (downloaded_id, tclass_id) SELECT seq + 2000, 1 FROM seq_1001_to_2000";

// The rows' side of counters_of, and an aggregate per class of what the period charged.
const char* const kRefill =
    "UPDATE downloaded SET "
    "qnt = IF(tclass_id = 1, downloaded_id * 7919 % 1536, downloaded_id * 104729 % 768) * 1048576, "
    "old_prepay = IF(tclass_id = 1, downloaded_id % 4 * 128 * 1048576, 0), "
    "custom_prepay = IF(tclass_id = 1 AND downloaded_id % 10 = 0, 256 * 1048576, 0), "
    "discounted = 4.5, downed_as_prepaid = 0;"
    "UPDATE dtagg_iptraffic SET discounted = 5.9, discounted_without_tax = 5, bytes = 500 * 1048576";

struct Env : BenchDatabase {
  SharedCtxDBA* dba = nullptr;
  std::vector<int> users, accounts, links;

  Env() : BenchDatabase("period_close_bench") {
    db.exec_root(kFixture);
    install_data_seams();
      dba = start_data("dbcount = 2\ndb_transaction_enable = yes\n");
    for (int i = 1; i <= kLinks; ++i) {
      users.push_back(i);
      accounts.push_back(i);
      links.push_back(kFirstLink - 1 + i);
    }
  }

  // The state at the end of a period: counters and aggregates as the period's traffic left them.
  void refill() {
    db.exec_root(kRefill);
    LockGuard g(kLockCache);
    DBACache& c = *dba->cache();
    for (int link : links) {
      iptraffic_slink_info& ip = c.iptraffic_slinks.at(link);
      for (int tclass : {1, 2}) {
        const Counters n = counters_of(link, tclass);
        ip.qnt[tclass] = n.qnt;
        ip.old_prepay[tclass] = n.old_prepay;
        ip.custom_prepay[tclass] = n.custom_prepay;
        ip.discounted[tclass] = 4.5;
        ip.downed_as_prepaid[tclass] = 0;
      }
    }
    // The sums are only in the rows: the aggregation tables load them afresh.
    DTAgg::create_instance(dba);
  }

  int current_period() { return period_of(users.front()); }
  int period_of(int user) {
    LockGuard g(kLockCache);
    return dba->cache()->users.at(user).discount_period_id;
  }

  // The tariff-change accounts at the end of their period: each pair to change to the other
  // tariff, the lists of the close as the timed events would make them.
  struct Change {
    std::vector<int> users, accounts, links;
    std::vector<std::pair<int, int>> pairs;
  };
  Change arm_tariff_changes() {
    db.exec_root("UPDATE account_tariff_link SET next_tariff_id = IF(tariff_id = 5, 6, 5) WHERE id >= " +
                 std::to_string(kFirstChanging));
    LockGuard g(kLockCache);
    DBACache& c = *dba->cache();
    Change out;
    for (int a = kFirstChanging; a < kFirstChanging + kLinks; ++a) {
      account_info& account = c.accounts.at(a);
      tariff_pair& pair = account.tariff_pairs.at(a);
      pair.next_tariff_id = pair.tariff_id == 5 ? 6 : 5;
      out.users.push_back(a);
      out.accounts.push_back(a);
      out.pairs.emplace_back(a, a);
      for (int link : account.link_ids) out.links.push_back(link);
    }
    return out;
  }
};

LazyEnv<Env> g_env;

void BM_PeriodClose(benchmark::State& state) {
  Env* e = g_env.get(state);
  if (!e) return;
  using Clock = std::chrono::steady_clock;
  const std::vector<std::pair<int, int>> no_pairs;
  long statements = 0;
  uint64_t trips = 0;
  double lock_seconds = 0;
  for (auto _ : state) {
    e->refill();
    const int period = e->current_period();
    {
      LockGuard g(kLockCache);
      if (e->dba->get_discount_period_iter(period).end_date > INT_MAX - 2 * kPeriodLength) {
        state.SkipWithError("the periods ran past 2038: fewer iterations");
        break;
      }
    }
    const Clock::time_point begun = Clock::now();
    CountingDBA tx;
    const Clock::time_point close_begun = Clock::now();
    const uint64_t trips_before = MySQLCtx::round_trips();
    tx.close_discount_period4multi_link(period, e->users, e->accounts, e->links, no_pairs);
    const Clock::time_point closed = Clock::now();
    trips += MySQLCtx::round_trips() - trips_before;
    tx.transaction().commit();
    const Clock::time_point committed = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(committed - begun).count());
    lock_seconds += std::chrono::duration<double>(closed - close_begun).count();
    statements += tx.count;
  }
  const double closes = static_cast<double>(state.iterations());
  state.counters["links_per_s"] = benchmark::Counter(closes * kLinks, benchmark::Counter::kIsRate);
  state.counters["stmts_per_link"] = static_cast<double>(statements) / (closes * kLinks);
  state.counters["trips_per_link"] = static_cast<double>(trips) / (closes * kLinks);
  state.counters["lock_hold_ms"] = lock_seconds * 1000 / closes;
  state.counters["lock_hold_ms_per_link"] = lock_seconds * 1000 / (closes * kLinks);
}
BENCHMARK(BM_PeriodClose)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PeriodCloseTariffChange(benchmark::State& state) {
  Env* e = g_env.get(state);
  if (!e) return;
  using Clock = std::chrono::steady_clock;
  double lock_seconds = 0;
  long links = 0;
  long statements = 0;
  uint64_t trips = 0;
  for (auto _ : state) {
    const Env::Change change = e->arm_tariff_changes();
    const int period = e->period_of(kFirstChanging);
    const Clock::time_point begun = Clock::now();
    CountingDBA tx;
    const Clock::time_point close_begun = Clock::now();
    const uint64_t trips_before = MySQLCtx::round_trips();
    tx.close_discount_period4multi_link(period, change.users, change.accounts, change.links, change.pairs);
    const Clock::time_point closed = Clock::now();
    trips += MySQLCtx::round_trips() - trips_before;
    statements += tx.count;
    tx.transaction().commit();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    lock_seconds += std::chrono::duration<double>(closed - close_begun).count();
    links += static_cast<long>(change.links.size());
    if (e->period_of(kFirstChanging) == period) {
      state.SkipWithError("the close moved nobody on");
      break;
    }
  }
  const double closes = static_cast<double>(state.iterations());
  state.counters["links_per_s"] = benchmark::Counter(static_cast<double>(links), benchmark::Counter::kIsRate);
  state.counters["lock_hold_ms"] = lock_seconds * 1000 / closes;
  const double per_link = links > 0 ? 1.0 / static_cast<double>(links) : 0;
  state.counters["stmts_per_link"] = static_cast<double>(statements) * per_link;
  state.counters["trips_per_link"] = static_cast<double>(trips) * per_link;
  state.counters["lock_hold_ms_per_link"] = lock_seconds * 1000 * per_link;
}
BENCHMARK(BM_PeriodCloseTariffChange)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  return run_benchmarks(argc, argv, [] { g_env.reset(); });
}
