// The classifier's hot path and its aggregate container.
// BM_FlowPipeline/N/store/threads: flows/s through BusClassif::process_batch (scaling, two IP-group
// lookups, classification over 20 classes of 4 rows, pricing, counters, aggregation) for N
// IP-traffic links, with the raw store on tmpfs (store 1) or off (store 0: the classes say
// dont_save), on 1 or 4 classifying threads. One border and a high barrier and balance:
// nothing reaches MariaDB.
// BM_BareRecvfrom: records/s of a bare sendto/recvfrom loop of 30-record datagrams on
// 127.0.0.1, the collector's ceiling to compare the pipeline with.
// BM_AggregationTree/keys/sorted/kind: search, then insert when missing, of every key into an
// empty container: kind 0 the unbalanced tree of the descent rule (any field of the node
// greater goes lower), kind 1 the hash map BusClassif uses. Sorted keys (links in id order,
// as flows of numbered links arrive) turn the tree into a list.
// Needs the private test server for BM_FlowPipeline (the ctest fixture "db"); without it
// that benchmark is skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchDatabase.h"
#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/charging/Charging.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/dtagg/DTAgg.h"
#include "core/engine/netflow/v5/NetflowV5.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kClasses = 20;
constexpr int kRowsPerClass = 4;
constexpr int kFlows = 20000;  // one batch

// ---- the pipeline ----

// Link i (1-based) owns 10.0.0.0 + i; class c (1..20) takes destination port 1000 c + r
// (r = 0..3); class 1 also takes everything else through its last row.
std::string pipeline_sql(int links, bool dont_save) {
  std::string sql =
      "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
      "static_id, is_expired) VALUES (1, 1704067200, 2000000000, 1048576, 295932800, 295932800, 1, 0);"
      "INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, flags, int_status) VALUES "
      "(1, 1e15, 'bench', 0, 1, 3, 1);"
      "INSERT INTO users (id, login, basic_account, discount_period_id) VALUES (1, 'bench', 1, 1);"
      "INSERT INTO users_accounts (uid, account_id) VALUES (1, 1);"
      "INSERT INTO services_data (id, service_type, service_name) VALUES (11, 3, 'traffic');"
      "INSERT INTO periodic_services_data (id, cost, discount_method) VALUES (11, 0, 1);"
      "INSERT INTO iptraffic_services_data (id, tst_id) VALUES (11, 1);"
      "INSERT INTO iptraffic_borders (borders_id, border, cost) VALUES (1, 0, 0.01);"
      "INSERT INTO obx5_settings (variable, value) VALUES ('aggregation_todisc_barrier', '1e12');";
  std::string classes = "INSERT INTO t_class (id, t_class_name, dont_save) VALUES ";
  std::string details = "INSERT INTO t_class_detail (t_class_id, dport, use_dport) VALUES ";
  std::string tst = "INSERT INTO traf_serv_tclasses (tst_id, tclass_id, borders_id) VALUES ";
  for (int c = 1; c <= kClasses; ++c) {
    classes += format_string("%s(%i,'c%i',%i)", c > 1 ? "," : "", c, c, dont_save ? 1 : 0);
    tst += format_string("%s(1,%i,1)", c > 1 ? "," : "", c);
    for (int r = 0; r < kRowsPerClass; ++r) {
      const bool catch_all = c == 1 && r == kRowsPerClass - 1;
      details += format_string("%s(%i,%i,%i)", c == 1 && r == 0 ? "" : ",", c, 1000 * c + r, catch_all ? 0 : 1);
    }
  }
  sql += classes + ";" + details + ";" + tst + ";";
  for (int from = 1; from <= links; from += 1000) {
    const int to = std::min(links, from + 999);
    std::string sl = "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES ";
    std::string psl = "INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES ";
    std::string isl = "INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id) VALUES ";
    std::string grp = "INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES ";
    for (int i = from; i <= to; ++i) {
      const char* sep = i > from ? "," : "";
      sl += format_string("%s(%i,1,1,11)", sep, i);
      psl += format_string("%s(%i,1,1704067200)", sep, i);
      isl += format_string("%s(%i,%i,%i)", sep, i, i, i);
      grp += format_string("%s(%i,%u,4294967295)", sep, i, 0x0A000000u + static_cast<uint32_t>(i));
    }
    sql += sl + ";" + psl + ";" + isl + ";" + grp + ";";
  }
  return sql;
}

struct PipelineEnv : BenchDatabase {
  std::unique_ptr<BusClassif> classif;
  test_support::TempDir shm{"obx5_classif_bench", "/dev/shm"};
  int links;
  bool store;

  PipelineEnv(int n, bool with_store) : BenchDatabase("classif_bench"), links(n), store(with_store) {
    db.exec_root(pipeline_sql(n, !with_store) + "INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '" +
                 shm.path + "/')");
    install_data_seams();
    // The cache outlives the registry; the new data module fills it again.
    DBACache::instance()->filled = false;
    start_data();
    classif = std::make_unique<BusClassif>();
  }
  ~PipelineEnv() {
    classif.reset();
    OBX::ModMap::destroy();
  }
};

std::unique_ptr<PipelineEnv> g_env;
std::string g_env_error;

PipelineEnv* pipeline_env(int links, bool store) {
  if (g_env && g_env->links == links && g_env->store == store) return g_env.get();
  g_env.reset();
  try {
    g_env = std::make_unique<PipelineEnv>(links, store);
  } catch (const std::exception& e) {
    g_env_error = e.what();
  }
  return g_env.get();
}

void BM_FlowPipeline(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  PipelineEnv* env = pipeline_env(links, state.range(1) != 0);
  if (!env) {
    state.SkipWithError(("no test database: " + g_env_error).c_str());
    return;
  }
  std::mt19937 rng(7);
  std::vector<FlowRecord> batch;
  for (int i = 0; i < kFlows; ++i) {
    FlowRecord f;
    f.srcaddr = 0x08080000u + (rng() & 0xFFFF);
    f.dstaddr = 0x0A000000u + 1 + rng() % static_cast<uint32_t>(links);
    if (i % 2) std::swap(f.srcaddr, f.dstaddr);  // half upload, found through the source
    f.dstport = static_cast<uint16_t>(1000 * (1 + rng() % kClasses) + rng() % kRowsPerClass);
    f.srcport = 40000;
    f.prot = 6;
    f.dPkts = 10;
    f.dOctets = 1500;
    batch.push_back(f);
  }
  env->classif->set_threads(static_cast<size_t>(state.range(2)));
  for (auto _ : state) env->classif->process_batch(batch);
  state.SetItemsProcessed(state.iterations() * kFlows);
  state.counters["aggregates"] = static_cast<double>(env->classif->aggregates_snapshot().size());
}
BENCHMARK(BM_FlowPipeline)
    ->ArgNames({"links", "store", "threads"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- the collector's ceiling ----

void BM_BareRecvfrom(benchmark::State& state) {
  constexpr int kRecords = 30, kBurst = 32;
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  const std::vector<uint8_t> d = nfv5::encode_datagram(std::vector<FlowRecord>(kRecords));
  std::vector<uint8_t> buf(65536);
  int64_t records = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (int i = 0; i < kBurst; ++i) {
      const ssize_t n = recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr);
      if (n > 0) records += (n - nfv5::kHeaderSize) / nfv5::kRecordSize;
    }
  }
  state.SetItemsProcessed(records);
  close(rx);
  close(tx);
}
BENCHMARK(BM_BareRecvfrom)->UseRealTime();

// ---- the aggregate container ----

// The unbalanced tree of the descent rule.
class DescentTree {
 public:
  ~DescentTree() { free_nodes(root_); }
  TrafficAggregate* find(const TrafficAggregateKey& k) {
    for (Node* n = root_; n;) {
      if (n->key == k) return &n->value;
      n = lower(n->key, k) ? n->lower : n->upper;
    }
    return nullptr;
  }
  void insert(const TrafficAggregateKey& k, const TrafficAggregate& v) {
    Node** at = &root_;
    while (*at) at = lower((*at)->key, k) ? &(*at)->lower : &(*at)->upper;
    *at = new Node{k, v, nullptr, nullptr};
  }

 private:
  struct Node {
    TrafficAggregateKey key;
    TrafficAggregate value;
    Node* upper;
    Node* lower;
  };
  static bool lower(const TrafficAggregateKey& node, const TrafficAggregateKey& k) {
    return node.slink_id > k.slink_id || node.ipid > k.ipid || node.tclass_id > k.tclass_id ||
           node.discount_period_id > k.discount_period_id;
  }
  static void free_nodes(Node* n) {
    // Iteratively: a degenerate tree is as deep as it is large.
    std::vector<Node*> todo{n};
    while (!todo.empty()) {
      Node* x = todo.back();
      todo.pop_back();
      if (!x) continue;
      todo.push_back(x->upper);
      todo.push_back(x->lower);
      delete x;
    }
  }
  Node* root_ = nullptr;
};

std::vector<TrafficAggregateKey> tree_keys(int n, bool sorted) {
  std::vector<TrafficAggregateKey> keys;
  for (int i = 1; i <= n; ++i)
    keys.push_back({i, static_cast<int>(0x0A000000u + static_cast<uint32_t>(i)), 1 + i % 3, 1});
  if (!sorted) std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  return keys;
}

void BM_AggregationTree(benchmark::State& state) {
  const std::vector<TrafficAggregateKey> keys = tree_keys(static_cast<int>(state.range(0)), state.range(1) != 0);
  const TrafficAggregate v{0.01, 0.001, 1500};
  for (auto _ : state) {
    if (state.range(2) == 0) {
      DescentTree t;
      for (const TrafficAggregateKey& k : keys)
        if (!t.find(k)) t.insert(k, v);
      benchmark::DoNotOptimize(t.find(keys.front()));
    } else {
      AggregationTree t;
      for (const TrafficAggregateKey& k : keys)
        if (t.find(k) == t.end()) t.emplace(k, v);
      benchmark::DoNotOptimize(t.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_AggregationTree)
    ->ArgNames({"keys", "sorted", "hash"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return run_benchmarks(argc, argv, [] { g_env.reset(); });
}
