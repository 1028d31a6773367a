#include "core/engine/classif/BusClassif.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <pthread.h>
#include <thread>
#include <utility>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/pool/DBCtx.h"
#include "core/engine/charging/Charging.h"
#include "core/engine/rawstore/DBAGiga.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/RehashManager.h"

namespace {

// The account has a live block of some type.
bool any_block(const account_info& account) {
  bool blocked = false, unabon = false, unprepay = false;
  int block_type = 0;
  decode_block_state(account.is_blocked, &blocked, &unabon, &unprepay, &block_type);
  return blocked;
}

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
      charger_({[this]() -> DBAccess* { return dba(); },
                [this] {
                  const FlowQueue* q = queue_.load(std::memory_order_acquire);
                  const size_t bound = q ? q->max() : 0;
                  return bound ? static_cast<double>(q->size()) / static_cast<double>(bound) : 0.0;
                }}),
      cleanup_holder_(&BusClassif::cleanup_thread, this),
      flow_holder_(&BusClassif::flow_thread, this) {
  cleanup_holder_.name = "ip_flush";
  flow_holder_.name = "nf_classify";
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
  set_threads(1);
  raw_thread_ = std::thread(&BusClassif::raw_loop, this);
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
  {
    std::lock_guard<std::mutex> g(raw_mu_);
    raw_stop_ = true;
  }
  raw_cv_.notify_all();
  if (raw_thread_.joinable()) raw_thread_.join();
  charger_.stop();
  if (const size_t owed = charger_.queued()) log_message(this, 2, "%zu aggregates are left uncharged", owed);
  lanes_.reset();
  shards_.clear();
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
    wait_raw();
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

size_t BusClassif::default_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hw / 2, 1, 4);
}

void BusClassif::set_threads(size_t n) {
  n = std::clamp<size_t>(n, 1, kMaxThreads);
  if (n == shards_.size()) return;
  // The aggregates so far stay, each with the shard of its link.
  std::vector<std::pair<TrafficAggregateKey, TrafficAggregate>> kept;
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> g(shard->mu);
    for (const auto& entry : *shard->tree) kept.push_back(entry);
  }
  shards_.clear();
  for (size_t i = 0; i < n; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->tree = std::make_unique<AggregationTree>();
  }
  for (const auto& [key, value] : kept) shard_of(key.slink_id).tree->emplace(key, value);
  lanes_ = n > 1 ? std::make_unique<WorkLanes>(n - 1, "nf_classify") : nullptr;
}

void BusClassif::process_batch(std::vector<FlowRecord>& batch) {
  process_chunks(batch);
  wait_raw();
}

void BusClassif::process_chunks(std::vector<FlowRecord>& batch) {
  const size_t chunk = kChunk * shards_.size();
  for (size_t at = 0; at < batch.size(); at += chunk)
    process_chunk(batch.data() + at, std::min(chunk, batch.size() - at), true);
}

void BusClassif::process_flow(FlowRecord& flow) {
  process_chunk(&flow, 1, false);
  wait_raw();
}

void BusClassif::hand_raw() {
  std::unique_lock<std::mutex> lk(raw_mu_);
  raw_cv_.wait(lk, [this] { return !raw_due_; });
  bool any = false;
  raw_rows_.resize(shards_.size());
  raw_orders_.resize(shards_.size());
  for (size_t s = 0; s < shards_.size(); ++s) {
    // The thread left these empty; the shard's next chunk refills the other pair.
    raw_rows_[s].swap(shards_[s]->raw);
    raw_orders_[s].swap(shards_[s]->raw_order);
    any = any || !raw_rows_[s].empty();
  }
  if (!any) return;
  raw_due_ = true;
  lk.unlock();
  raw_cv_.notify_all();
}

void BusClassif::wait_raw() {
  std::unique_lock<std::mutex> lk(raw_mu_);
  raw_cv_.wait(lk, [this] { return !raw_due_; });
}

void BusClassif::raw_loop() {
  pthread_setname_np(pthread_self(), "nf_raw");
  std::unique_lock<std::mutex> lk(raw_mu_);
  for (;;) {
    raw_cv_.wait(lk, [this] { return raw_stop_ || raw_due_; });
    if (!raw_due_) return;
    lk.unlock();
    raw_.clear();
    if (raw_rows_.size() == 1) {
      raw_.swap(raw_rows_[0]);
    } else {
      // The shards' rows, merged back into the order of the flows.
      std::vector<size_t> at(raw_rows_.size(), 0);
      for (;;) {
        size_t next = raw_rows_.size();
        for (size_t s = 0; s < raw_rows_.size(); ++s)
          if (at[s] < raw_rows_[s].size() &&
              (next == raw_rows_.size() || raw_orders_[s][at[s]] < raw_orders_[next][at[next]]))
            next = s;
        if (next == raw_rows_.size()) break;
        raw_.push_back(raw_rows_[next][at[next]++]);
      }
    }
    for (auto& rows : raw_rows_) rows.clear();
    for (auto& order : raw_orders_) order.clear();
    if (giga_ && !raw_.empty()) giga_->store_raw(raw_.data(), raw_.size());
    lk.lock();
    raw_due_ = false;
    raw_cv_.notify_all();
  }
}

void BusClassif::plan_flow(uint32_t i, int dst_link, int src_link, std::vector<std::vector<Unit>>& plan) {
  const auto of = [&](int link) -> std::vector<Unit>& { return plan[shard_index(link, plan.size())]; };
  if (dst_link != 0 && src_link != 0 && dst_link != src_link) {
    // Between two of our users: each side on its own link's shard.
    of(dst_link).push_back({i, Side::kDst, dst_link});
    of(src_link).push_back({i, Side::kSrc, src_link});
  } else if (dst_link != 0) {
    // The destination's link first.
    of(dst_link).push_back({i, Side::kOnlyDst, dst_link});
  } else if (src_link != 0) {
    of(src_link).push_back({i, Side::kOnlySrc, src_link});
  } else {
    plan[i % plan.size()].push_back({i, Side::kNone, 0});
  }
}

void BusClassif::process_chunk(FlowRecord* flows, size_t n, bool scale) {
  DBA* d = dba();
  if (!d || n == 0) return;
  // A chunk's lines go out together once the mask is released, not each under it.
  std::optional<DeferredLines> lines(std::in_place);
  {
    // One mask and one IP-group lock for the chunk, not one or two per flow.
    LockGuard guard(kLockCache);
    const double coef = d->cache()->traffic_mult_coef;
    const time_t now = time(nullptr);
    // A slice of the chunk per thread: scaled, its addresses looked up and its units planned,
    // each slice's units per shard in the order of its flows.
    const size_t slices = lanes_ && n >= kChunk / 4 ? lanes_->size() : 1;
    plans_.resize(std::max(plans_.size(), slices));
    for (size_t s = 0; s < slices; ++s) {
      plans_[s].resize(shards_.size());
      for (auto& units : plans_[s]) units.clear();
    }
    used_plans_ = slices;
    DBA_IPgroups* groups = DBA_IPgroups::instance();
    const auto plan = [this, groups, flows, n, slices, scale, coef](size_t s) {
      for (size_t i = n * s / slices; i < n * (s + 1) / slices; ++i) {
        if (scale) scale_flow(flows[i], coef);
        const int dst = groups ? groups->find_slink_fresh(flows[i].dstaddr) : 0;
        const int src = groups ? groups->find_slink_fresh(flows[i].srcaddr) : 0;
        plan_flow(static_cast<uint32_t>(i), dst, src, plans_[s]);
      }
    };
    {
      std::unique_lock<std::mutex> g;
      if (groups) {
        g = std::unique_lock<std::mutex>(DBA_IPgroups::global_mutex());
        groups->refresh();
      }
      // The index is only read while the mutex is held, so the lanes look up a slice each.
      if (slices > 1) {
        std::vector<std::function<void()>> jobs;
        for (size_t s = 0; s < slices; ++s) jobs.emplace_back([&plan, s] { plan(s); });
        lanes_->run(jobs);
      } else {
        plan(0);
      }
    }
    for (auto& shard : shards_) shard->in_chunk = true;
    if (lanes_) {
      std::vector<std::function<void()>> jobs;
      for (size_t k = 0; k < shards_.size(); ++k) jobs.emplace_back([this, k, flows, now] { work(k, flows, now); });
      lanes_->run(jobs);
    } else {
      work(0, flows, now);
    }
    end_chunk();
  }
  lines.reset();
  classified_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  // Queued to the store's writer after the cache mask is released: a settings change there
  // takes mask kLockRawStore, which the cache mask includes.
  if (giga_)
    hand_raw();
  else
    for (auto& shard : shards_) shard->raw.clear();
}

void BusClassif::work(size_t k, const FlowRecord* flows, time_t now) {
  // A lane's lines of the chunk in one write: lanes do not queue on the log for each.
  DeferredLines lines;
  Shard& shard = *shards_[k];
  shard.raw.clear();
  shard.raw_order.clear();
  DBA* d = dba();
  LinkRecords found[kFoundAhead];
  for (size_t s = 0; s < used_plans_; ++s) {
    const std::vector<Unit>& units = plans_[s][k];
    for (size_t at = 0; at < units.size(); at += kFoundAhead) {
      const size_t n = std::min(kFoundAhead, units.size() - at);
      for (size_t i = 0; i < n; ++i) found[i] = {units[at + i].link};
      d->find_link_records(found, n);
      for (size_t i = 0; i < n; ++i) {
        const Unit& unit = units[at + i];
        // One flow's failure costs that flow only.
        try {
          work_unit(shard, flows[unit.flow], unit, now, found[i]);
        } catch (const OBX::DBAError& e) {
          e.report("BusClassif::nfqueue_handler");
        } catch (const std::exception& e) {
          log_message(this, 3, "BusClassif::nfqueue_handler: %s", e.what());
        }
      }
    }
  }
}

void BusClassif::work_unit(Shard& shard, const FlowRecord& original, const Unit& unit, time_t now,
                           const LinkRecords& found) {
  DBA* d = dba();
  FlowRecord flow = original;
  int dont_save = 0, policy = 0;
  // Rows in the order of their flows, a flow's destination side first.
  const auto store = [&] {
    shard.raw.push_back(flow);
    shard.raw_order.push_back(2 * unit.flow + (unit.side == Side::kSrc ? 1 : 0));
  };
  switch (unit.side) {
    case Side::kDst:
    case Side::kSrc: {
      // Each side is charged (and stored) as its class's policy says; the source's side is
      // the flow seen the other way round.
      const bool dst = unit.side == Side::kDst;
      if (!dst) swap_direction(flow);
      flow.tclass_id = d->classify_flow_at(flow, now, &dont_save, &policy);
      flow.slink_id = unit.link;
      flow.ipid = static_cast<int32_t>(flow.dstaddr);
      if (dst ? policy == 0 || policy == 2 : policy == 1 || policy == 2) {
        charge_flow_in(shard, flow, &found);
        if (!dont_save) store();
      }
      return;
    }
    case Side::kOnlyDst:
    case Side::kOnlySrc:
      flow.tclass_id = d->classify_flow_at(flow, now, &dont_save, nullptr);
      flow.slink_id = unit.link;
      flow.ipid = static_cast<int32_t>(unit.side == Side::kOnlyDst ? flow.dstaddr : flow.srcaddr);
      charge_flow_in(shard, flow, &found);
      if (!dont_save) store();
      return;
    case Side::kNone:
      flow.tclass_id = d->classify_flow_at(flow, now, &dont_save, nullptr);
      flow.slink_id = 0;
      if (!dont_save) store();
      return;
  }
}

void BusClassif::end_chunk() {
  DBA* d = dba();
  for (auto& shard : shards_) {
    shard->in_chunk = false;
    charger_.add(shard->handed);
    shard->handed.clear();
    shard->handed_cost.clear();
    shard->handed_total = 0;
    shard->funds_blocked.clear();
    for (const BlockDue& b : shard->blocks) {
      try {
        if (!b.funds)
          d->block_for_quota(b.id, b.tclass_id);
        else if (!any_block(d->get_account_iter(b.id)))  // another shard may have found it due
          d->block_account4balance(b.id, kFundsBlockExpire);
      } catch (const OBX::DBAError& e) {
        e.report("BusClassif::aggregate");
      }
    }
    shard->blocks.clear();
  }
}

void BusClassif::charge_flow(FlowRecord& flow) { charge_flow_in(shard_of(flow.slink_id), flow); }

void BusClassif::charge_flow_in(Shard& shard, FlowRecord& flow, const LinkRecords* found) {
  DBA* d = dba();
  // Nothing below erases a link, an account or a user. Records found for another link (or
  // none) seed nothing.
  DBAccess::LinkMemoScope memo(found && found->link_id == flow.slink_id ? *found : LinkRecords{});
  try {
    const int link = flow.slink_id;
    flow.account_id = d->get_slink_iter(link).account_id;
    // Looked up once for every piece's funds check.
    const account_info& account = d->get_account_iter(flow.account_id);
    const int64_t bytes = flow.scaled_octets;
    // Inside a chunk a quota block waits for its end.
    const auto count = [&](int tclass, int64_t b, double cost, uint8_t prepaid) {
      if (!shard.in_chunk)
        d->count_downloaded(link, tclass, b, cost, prepaid);
      else if (d->add_downloaded(link, tclass, b, cost, prepaid))
        shard.blocks.push_back({false, link, tclass});
    };
    if (flow.tclass_id == 0 || d->get_periodic_slink_iter(link).is_planned) {
      count(flow.tclass_id, bytes, 0.0, 0);
      aggregate_in(shard, {link, 0, flow.tclass_id, d->get_discount_period4slink(link)}, {0.0, 0.0, bytes}, account);
      return;
    }
    {
      // The aggregate's bucket and first node on their way while the flow is priced.
      const TrafficAggregateKey key{link, flow.ipid, flow.tclass_id, d->get_discount_period4slink(link)};
      std::lock_guard<std::mutex> g(shard.mu);
      const AggregationTree& tree = *shard.tree;
      if (!tree.empty()) {
        const size_t b = tree.bucket(key);
        const auto it = tree.begin(b);
        if (it != tree.end(b)) __builtin_prefetch(&*it);
      }
    }
    d->__calculate_cost(link, flow.tclass_id, bytes, &shard.pieces, &shard.classes);
    for (const CostPiece& p : shard.pieces) {
      count(p.tclass_id, p.bytes, p.cost, p.prepaid);
      aggregate_in(shard, {link, flow.ipid, p.tclass_id, p.discount_period_id}, {p.price, p.cost, p.bytes}, account);
    }
  } catch (const OBX::DBAError& e) {
    // Logged when raised; the flow is still stored as its class allows.
    e.report("BusClassif::charge_flow");
  }
}

void BusClassif::hand_over(Shard& shard, const TrafficAggregateKey& key, const TrafficAggregate& value,
                           int account_id) {
  if (!shard.in_chunk) {
    charger_.add(key, value, account_id);
    return;
  }
  shard.handed.push_back({key, value, account_id});
  shard.handed_cost[account_id] += value.cost;
  shard.handed_total += value.cost;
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
  aggregate_in(shard_of(key.slink_id), key, value, account);
}

void BusClassif::aggregate_in(Shard& shard, const TrafficAggregateKey& key, const TrafficAggregate& value,
                              const account_info& account) {
  std::lock_guard<std::mutex> g(shard.mu);
  try {
    auto [it, inserted] = shard.tree->try_emplace(key, value);
    TrafficAggregate& a = it->second;
    if (!inserted) {
      if (a.price == value.price) {
        a.cost += value.cost;
        a.bytes += value.bytes;
      } else {
        log_message(this, 7, "aggregation border slink_id %i, ipid %i, tclass %i, discount_period_id %i",
                    key.slink_id, key.ipid, key.tclass_id, key.discount_period_id);
        hand_over(shard, key, a, account.id);
        a = value;
      }
    }

    DBA* d = dba();
    if (a.cost > d->cache()->aggregation_todisc_barrier) {
      log_message(this, 7, "aggregation barrier slink_id %i, ipid %i, tclass %i, discount_period_id %i",
                  key.slink_id, key.ipid, key.tclass_id, key.discount_period_id);
      hand_over(shard, key, a, account.id);
      a.cost = 0;
      a.bytes = 0;
      return;
    }

    // What waits for its charge is money the balance has not lost yet.
    if (account.unlimited) return;
    const double room = account.balance + account.credit - a.cost;
    // Most accounts have room for all that waits, anybody's.
    if (room >= charger_.queued_total() + (shard.in_chunk ? shard.handed_total : 0)) return;
    double waiting = charger_.queued_cost(account.id);
    if (shard.in_chunk) {
      auto handed = shard.handed_cost.find(account.id);
      if (handed != shard.handed_cost.end()) waiting += handed->second;
    }
    if (room >= waiting || any_block(account)) return;
    if (shard.in_chunk) {
      // Made at the chunk's end; until then the account counts as blocked here.
      if (!shard.funds_blocked.insert(account.id).second) return;
      shard.blocks.push_back({true, account.id, 0});
    } else {
      d->block_account4balance(account.id, kFundsBlockExpire);
    }
    hand_over(shard, key, a, account.id);
    a.cost = 0;
    a.bytes = 0;
  } catch (const OBX::DBAError& e) {
    e.report("BusClassif::aggregate");
  }
}

void BusClassif::flush_aggregates() {
  if (stopped()) return;
  std::vector<std::unique_ptr<AggregationTree>> old;
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> g(shard->mu);
    if (!shard->tree->empty()) old.push_back(std::exchange(shard->tree, std::make_unique<AggregationTree>()));
  }
  if (!old.empty()) {
    log_message(this, 7, "aggregation timeout");
    LockGuard mask(kLockCache);
    for (const auto& tree : old)
      for (const auto& [key, value] : *tree) charger_.add(key, value);
  }
  // Those whose charge failed before go again too.
  charger_.drain();
}

void BusClassif::charge_pending(int slink_id, DBAccess* on) {
  std::vector<std::pair<TrafficAggregateKey, TrafficAggregate>> pending = charger_.take(slink_id);
  for (auto& shard : shards_) {
    if (slink_id != 0 && shard.get() != &shard_of(slink_id)) continue;
    std::lock_guard<std::mutex> g(shard->mu);
    for (auto it = shard->tree->begin(); it != shard->tree->end();) {
      if (slink_id != 0 && it->first.slink_id != slink_id) {
        ++it;
        continue;
      }
      if (it->second.bytes != 0) pending.emplace_back(it->first, it->second);
      it = shard->tree->erase(it);
    }
  }
  // Charged inside the caller's transaction, they are owed again when it rolls back.
  DBCtx::Transaction* joined = MoneyTransaction::open_transaction();
  if (!joined && on) {
    DBCtx* ctx = on->transaction_context();
    if (ctx && ctx->transaction.begun) joined = &ctx->transaction;
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    try {
      charge_aggregate(on ? *on : *dba(), pending[i].first, pending[i].second);
    } catch (const OBX::DBAError&) {
      charger_.put_back({pending.begin() + static_cast<std::ptrdiff_t>(i), pending.end()});
      throw;
    }
    if (joined) {
      // The rollback may run without the cache mask: the account is looked up now.
      auto link = dba()->cache()->slinks.find(pending[i].first.slink_id);
      const int account_id = link == dba()->cache()->slinks.end() ? 0 : link->second.account_id;
      joined->undo.push_back([this, item = pending[i], account_id] { charger_.put_back({item}, {account_id}); });
    }
  }
}

int64_t BusClassif::pending_bytes() const {
  int64_t bytes = charger_.queued_bytes();
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> g(shard->mu);
    for (const auto& [key, value] : *shard->tree) bytes += value.bytes;
  }
  return bytes;
}

AggregationTree BusClassif::aggregates_snapshot() const {
  AggregationTree all;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> g(shard->mu);
    all.insert(shard->tree->begin(), shard->tree->end());
  }
  return all;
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
    // Read before the take: what was queued before a stop is drained by the round that sees it,
    // whole; until then a block at a time.
    const bool last = stop_requested();
    if (last)
      queue->take_all(&batch);
    else
      queue->take_block(&batch);
    const bool idle = batch.empty();
    process_chunks(batch);
    if (idle || last) wait_raw();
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
