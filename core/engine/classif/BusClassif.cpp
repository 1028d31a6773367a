#include "core/engine/classif/BusClassif.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "core/engine/rawstore/DBAGiga.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/RehashManager.h"

namespace {

void swap_direction(FlowRecord& f) {
  std::swap(f.srcaddr, f.dstaddr);
  std::swap(f.input, f.output);
  std::swap(f.srcport, f.dstport);
  std::swap(f.src_as, f.dst_as);
  std::swap(f.src_mask, f.dst_mask);
}

}  // namespace

std::atomic<bool> BusClassif::stopped_mark_{false};
std::mutex BusClassif::stop_mu_;
bool BusClassif::stop_request_ = false;

bool BusClassif::stop_requested() {
  std::lock_guard<std::mutex> g(stop_mu_);
  return stop_request_;
}

BusClassif::BusClassif()
    : Module("BusClassif", "bus:classif", kLockCache),
      tree_(std::make_unique<AggregationTree>()),
      charger_({[this]() -> DBAccess* { return dba(); },
                [this](const TrafficAggregateKey& key, const TrafficAggregate& value) { charge_aggregate(key, value); },
                [this] {
                  const FlowQueue* q = queue_.load(std::memory_order_acquire);
                  return q && q->size() > 0;
                }}),
      cleanup_holder_(&BusClassif::cleanup_thread, this),
      flow_holder_(&BusClassif::flow_thread, this) {
  giga_ = new DBAGiga();
  OBX::ModMap* registry = OBX::ModMap::instance();
  owns_giga_ = true;
  try {
    // From here on the registry deletes the store with its other modules.
    if (registry->insert(giga_) == 0) owns_giga_ = false;
  } catch (const OBX::ModMap::initException&) {
    // Left with us: the registry forgot it.
  }
  if (RehashManager* rehash = registry->rehash()) {
    try {
      rehash->add_listener(giga_);
    } catch (const OBX::DBAError&) {
      // No data module yet: logged where raised; the store keeps its first settings.
    }
  }
  log_message(this, 6, "Created...");
}

BusClassif::~BusClassif() {
  stopped_mark_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stop_request_ = true;
  }
  flow_holder_.stop();
  cleanup_holder_.stop();
  charger_.stop();
  if (const size_t owed = charger_.queued()) log_message(this, 2, "%zu aggregates are left uncharged", owed);
  tree_.reset();
  if (owns_giga_) delete giga_;
}

int BusClassif::start() {
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stop_request_ = false;
  }
  const int charger = charger_.start();
  if (charger != 0) log_message(this, 2, "Unable to start the charging thread: %i", charger);
  const int cleanup = cleanup_holder_.start();
  if (cleanup != 0) log_message(this, 2, "Unable to start the periodic cleanup thread: %i", cleanup);
  const int r = flow_holder_.start();
  stopped_mark_.store(false, std::memory_order_release);
  return r;
}

void BusClassif::stop() {
  flush_aggregates();
  if (stopped()) return;
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stop_request_ = true;
  }
  flow_holder_.stop();
  cleanup_holder_.stop();
  // What the last batches aggregated after the first flush.
  flush_aggregates();
  charger_.stop();
  stopped_mark_.store(true, std::memory_order_release);
  const FlowQueue* queue = queue_.load(std::memory_order_acquire);
  log_message(this, 6, "Classified %lld records, queue high-water %lld records",
              static_cast<long long>(classified_.load(std::memory_order_relaxed)),
              static_cast<long long>(queue ? queue->stats().high_water : 0));
}

int BusClassif::giga_commit() {
  log_message(this, 7, "BusClassif::giga_commit called.");
  if (giga_) {
    log_message(this, 7, "Comitting raw traffic ...");
    giga_->giga_commit();
  }
  return 0;
}

DBA* BusClassif::dba() { return lazy_dba(&dba_); }

void BusClassif::scale_flow(FlowRecord& flow, double coef) {
  const double scaled = std::trunc(coef * static_cast<double>(flow.dOctets));
  int64_t whole = 0;
  if (scaled >= 9.2e18)
    whole = INT64_MAX;
  else if (scaled > 0)
    whole = static_cast<int64_t>(scaled);
  flow.scaled_octets = whole;
  flow.dOctets = static_cast<uint32_t>(static_cast<uint64_t>(whole));
}

void BusClassif::process_batch(std::vector<FlowRecord>& batch) {
  for (size_t at = 0; at < batch.size(); at += kChunk)
    process_chunk(batch.data() + at, std::min(kChunk, batch.size() - at), true);
}

void BusClassif::process_flow(FlowRecord& flow) { process_chunk(&flow, 1, false); }

void BusClassif::process_chunk(FlowRecord* flows, size_t n, bool scale) {
  DBA* d = dba();
  if (!d || n == 0) return;
  raw_.clear();
  {
    // One mask and one IP-group lock for the chunk, not one or two per flow.
    LockGuard guard(kLockCache);
    const double coef = d->cache()->traffic_mult_coef;
    const time_t now = time(nullptr);
    links_.resize(2 * n);
    if (DBA_IPgroups* groups = DBA_IPgroups::instance()) {
      std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
      groups->refresh();
      for (size_t i = 0; i < n; ++i) {
        links_[2 * i] = groups->find_slink_fresh(flows[i].dstaddr);
        links_[2 * i + 1] = groups->find_slink_fresh(flows[i].srcaddr);
      }
    } else {
      std::fill(links_.begin(), links_.end(), 0);
    }
    for (size_t i = 0; i < n; ++i) {
      // One flow's failure costs that flow only.
      try {
        if (scale) scale_flow(flows[i], coef);
        classify_and_charge(flows[i], links_[2 * i], links_[2 * i + 1], now);
      } catch (const OBX::DBAError& e) {
        e.report("BusClassif::nfqueue_handler");
      } catch (const std::exception& e) {
        log_message(this, 3, "BusClassif::nfqueue_handler: %s", e.what());
      }
    }
  }
  classified_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  // Queued to the store's writer after the cache mask is released: a settings change there
  // takes mask kLockRawStore, which the cache mask includes.
  if (giga_ && !raw_.empty()) giga_->store_raw(raw_.data(), raw_.size());
}

void BusClassif::classify_and_charge(FlowRecord& flow, int dst_link, int src_link, time_t now) {
  DBA* d = dba();
  if (dst_link != 0 && src_link != 0 && dst_link != src_link) {
    // Between two of our users: each side is charged (and stored) as its class's policy says.
    int dont_save = 0, policy = 0;
    flow.tclass_id = d->classify_flow_at(flow, now, &dont_save, &policy);
    flow.slink_id = dst_link;
    flow.ipid = static_cast<int32_t>(flow.dstaddr);
    if (policy == 0 || policy == 2) {
      charge_flow(flow);
      if (!dont_save) raw_.push_back(flow);
    }
    swap_direction(flow);
    flow.tclass_id = d->classify_flow_at(flow, now, &dont_save, &policy);
    flow.slink_id = src_link;
    flow.ipid = static_cast<int32_t>(flow.dstaddr);
    if (policy == 1 || policy == 2) {
      charge_flow(flow);
      if (!dont_save) raw_.push_back(flow);
    }
    return;
  }

  int dont_save = 0;
  flow.tclass_id = d->classify_flow_at(flow, now, &dont_save, nullptr);
  flow.slink_id = 0;
  if (dst_link != 0 || src_link != 0) {
    // The destination's link first.
    flow.slink_id = dst_link != 0 ? dst_link : src_link;
    flow.ipid = static_cast<int32_t>(dst_link != 0 ? flow.dstaddr : flow.srcaddr);
    charge_flow(flow);
  }
  if (!dont_save) raw_.push_back(flow);
}

void BusClassif::charge_flow(FlowRecord& flow) {
  DBA* d = dba();
  // Nothing below erases a link or an account.
  DBAccess::LinkMemoScope memo;
  try {
    const int link = flow.slink_id;
    flow.account_id = d->get_slink_iter(link).account_id;
    // Looked up once for every piece's funds check.
    const account_info& account = d->get_account_iter(flow.account_id);
    const int64_t bytes = flow.scaled_octets;
    if (flow.tclass_id == 0 || d->get_periodic_slink_iter(link).is_planned) {
      d->count_downloaded(link, flow.tclass_id, bytes, 0.0, 0);
      aggregate_for({link, 0, flow.tclass_id, d->get_discount_period4slink(link)}, {0.0, 0.0, bytes}, account);
      return;
    }
    d->__calculate_cost(link, flow.tclass_id, bytes, &pieces_, &classes_);
    for (const CostPiece& p : pieces_) {
      d->count_downloaded(link, p.tclass_id, p.bytes, p.cost, p.prepaid);
      aggregate_for({link, flow.ipid, p.tclass_id, p.discount_period_id}, {p.price, p.cost, p.bytes}, account);
    }
  } catch (const OBX::DBAError& e) {
    // Logged when raised; the flow is still stored as its class allows.
    e.report("BusClassif::charge_flow");
  }
}

void BusClassif::hand_over(const TrafficAggregateKey& key, const TrafficAggregate& value, int account_id) {
  charger_.add(key, value, account_id);
}

void BusClassif::aggregate(const TrafficAggregateKey& key, const TrafficAggregate& value) {
  const account_info* account = nullptr;
  try {
    DBA* d = dba();
    account = &d->get_account_iter(d->get_slink_iter(key.slink_id).account_id);
  } catch (const OBX::DBAError& e) {
    e.report("BusClassif::aggregate");
    return;
  }
  aggregate_for(key, value, *account);
}

void BusClassif::aggregate_for(const TrafficAggregateKey& key, const TrafficAggregate& value,
                               const account_info& account) {
  std::lock_guard<std::mutex> g(agg_mu_);
  try {
    auto [it, inserted] = tree_->try_emplace(key, value);
    TrafficAggregate& a = it->second;
    if (!inserted) {
      if (a.price == value.price) {
        a.cost += value.cost;
        a.bytes += value.bytes;
      } else {
        log_message(this, 7, "aggregation border slink_id %i, ipid %i, tclass %i, discount_period_id %i",
                    key.slink_id, key.ipid, key.tclass_id, key.discount_period_id);
        hand_over(key, a, account.id);
        a = value;
      }
    }

    DBA* d = dba();
    if (a.cost > d->cache()->aggregation_todisc_barrier) {
      log_message(this, 7, "aggregation barrier slink_id %i, ipid %i, tclass %i, discount_period_id %i",
                  key.slink_id, key.ipid, key.tclass_id, key.discount_period_id);
      hand_over(key, a, account.id);
      a.cost = 0;
      a.bytes = 0;
      return;
    }

    // What waits for its charge is money the balance has not lost yet.
    if (account.unlimited || account.balance + account.credit - a.cost >= charger_.queued_cost(account.id)) return;
    bool blocked = false, unabon = false, unprepay = false;
    int block_type = 0;
    decode_block_state(account.is_blocked, &blocked, &unabon, &unprepay, &block_type);
    if (blocked) return;
    d->block_account4balance(account.id, kFundsBlockExpire);
    hand_over(key, a, account.id);
    a.cost = 0;
    a.bytes = 0;
  } catch (const OBX::DBAError& e) {
    e.report("BusClassif::aggregate");
  }
}

void BusClassif::charge_aggregate(const TrafficAggregateKey& key, const TrafficAggregate& value, DBAccess* on) {
  if (value.bytes == 0) return;
  IPTrafficCharge charge;
  charge.slink_id = key.slink_id;
  charge.comment = "IP discount";
  charge.amount = value.cost;
  charge.tclass_id = key.tclass_id;
  charge.base_cost = value.price;
  charge.ipid = key.ipid;
  charge.bytes = value.bytes;
  (on ? on : dba())->discount_iptraffic(charge, true);
}

void BusClassif::charge_aggregate_locked(const TrafficAggregateKey& key, const TrafficAggregate& value) {
  LockGuard g(kLockCache);
  charge_aggregate(key, value);
}

void BusClassif::flush_aggregates() {
  if (stopped()) return;
  std::unique_ptr<AggregationTree> old;
  {
    std::lock_guard<std::mutex> g(agg_mu_);
    if (!tree_->empty()) old = std::exchange(tree_, std::make_unique<AggregationTree>());
  }
  if (old) {
    log_message(this, 7, "aggregation timeout");
    if (DBA* d = dba()) {
      LockGuard mask(kLockCache);
      for (const auto& [key, value] : *old) {
        auto link = d->cache()->slinks.find(key.slink_id);
        hand_over(key, value, link == d->cache()->slinks.end() ? 0 : link->second.account_id);
      }
    }
  }
  // Those whose charge failed before go again too.
  charger_.drain();
}

void BusClassif::charge_pending(int slink_id, DBAccess* on) {
  std::vector<std::pair<TrafficAggregateKey, TrafficAggregate>> pending = charger_.take(slink_id);
  {
    std::lock_guard<std::mutex> g(agg_mu_);
    for (auto it = tree_->begin(); it != tree_->end();) {
      if (slink_id != 0 && it->first.slink_id != slink_id) {
        ++it;
        continue;
      }
      if (it->second.bytes != 0) pending.emplace_back(it->first, it->second);
      it = tree_->erase(it);
    }
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    try {
      charge_aggregate(pending[i].first, pending[i].second, on);
    } catch (const OBX::DBAError&) {
      charger_.put_back({pending.begin() + static_cast<std::ptrdiff_t>(i), pending.end()});
      throw;
    }
  }
}

int64_t BusClassif::pending_bytes() const {
  int64_t bytes = charger_.queued_bytes();
  std::lock_guard<std::mutex> g(agg_mu_);
  for (const auto& [key, value] : *tree_) bytes += value.bytes;
  return bytes;
}

AggregationTree BusClassif::aggregates_snapshot() const {
  std::lock_guard<std::mutex> g(agg_mu_);
  return *tree_;
}

void BusClassif::flow_thread(void* self) { static_cast<BusClassif*>(self)->nfqueue_handler(); }

void BusClassif::cleanup_thread(void* self) { static_cast<BusClassif*>(self)->periodic_cleanup(); }

void BusClassif::nfqueue_handler() {
  FlowQueue* queue = queue_.load(std::memory_order_acquire);
  if (!queue) {
    thread_error_.store(2, std::memory_order_release);
    return;
  }
  log_message(this, 6, "NF5 processor thread started");
  std::vector<FlowRecord> batch;
  for (;;) {
    // Read before the take: what was queued before a stop is drained by the round that sees it.
    const bool last = stop_requested();
    queue->take_all(&batch);
    const bool idle = batch.empty();
    process_batch(batch);
    if (last) return;
    // Behind, the next batch is already waiting: only an empty queue is worth a pause.
    if (idle) flow_holder_.sleep_for(kBatchPauseMs);  // a stop wakes it
  }
}

void BusClassif::periodic_cleanup() {
  log_message(this, 6, "Periodic cleanup thread started.");
  int slept = 0;
  for (;;) {
    if (stop_requested()) return;
    int interval = 0;
    if (DBA* d = dba()) {
      LockGuard g(kLockCache);
      interval = d->cache()->traffic_agregation_interval;
    }
    if (slept >= interval && interval > 0) {
      slept = 0;
      try {
        flush_aggregates();
      } catch (const OBX::DBAError& e) {
        e.report("BusClassif::periodic_cleanup");
      }
      continue;
    }
    if (cleanup_holder_.sleep_for(1000)) return;
    ++slept;
  }
}
