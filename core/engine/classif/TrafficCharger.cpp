#include "core/engine/classif/TrafficCharger.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/pool/DBContextRef.h"
#include "core/engine/charging/Charging.h"
#include "core/engine/classif/WorkLanes.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

namespace {

constexpr const char* kSource = "TrafficCharger";

// Connections for the lanes beyond the first: only those free right now, so that a batch
// never waits for one while it holds the cache mask. Given back at the end of the batch.
class ExtraConnections {
 public:
  explicit ExtraConnections(size_t wanted) {
    pool_ = OBX::ModMap::instance()->dbactx();
    if (!pool_) return;
    while (ctxs_.size() < wanted)
      if (DBCtx* c = pool_->try_get_free())
        ctxs_.push_back(c);
      else
        break;
  }
  ~ExtraConnections() {
    for (DBCtx* c : ctxs_) pool_->put_back(c);
  }
  ExtraConnections(const ExtraConnections&) = delete;
  ExtraConnections& operator=(const ExtraConnections&) = delete;

  const std::vector<DBCtx*>& get() const { return ctxs_; }

 private:
  DBACtx* pool_ = nullptr;
  std::vector<DBCtx*> ctxs_;
};

// This thread's statements of the data module go to ctx while it lives.
class RouteScope {
 public:
  RouteScope(DBAccess* data, DBCtx* ctx) : saved_(DBAccess::thread_route()) {
    DBAccess::thread_route() = {data, ctx};
  }
  ~RouteScope() { DBAccess::thread_route() = saved_; }
  RouteScope(const RouteScope&) = delete;
  RouteScope& operator=(const RouteScope&) = delete;

 private:
  DBAccess::Route saved_;
};

}  // namespace

TrafficCharger::TrafficCharger(Hooks hooks) : hooks_(std::move(hooks)) {}

TrafficCharger::~TrafficCharger() { stop(); }

int TrafficCharger::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return EBUSY;
  stop_ = false;
  try {
    thread_ = std::thread(&TrafficCharger::loop, this);
  } catch (const std::system_error&) {
    return ENOMEM;
  }
  running_ = true;
  return 0;
}

void TrafficCharger::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  running_ = false;
  settled_.notify_all();
}

void TrafficCharger::add(const TrafficAggregateKey& key, const TrafficAggregate& value, int account_id) {
  if (value.bytes == 0) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    add_locked(key, value, account_id);
  }
  wake_.notify_one();
}

void TrafficCharger::add(const std::vector<HandOver>& items) {
  if (items.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const HandOver& h : items)
      if (h.value.bytes != 0) add_locked(h.key, h.value, h.account_id);
  }
  wake_.notify_one();
}

void TrafficCharger::add_locked(const TrafficAggregateKey& key, const TrafficAggregate& value, int account_id) {
  account_cost_[account_id] += value.cost;
  total_cost_ += value.cost;
  auto at = index_.find(key);
  if (at == index_.end()) {
    order_.push_back(Entry{key, account_id, {value}, epoch_});
    index_.emplace(key, std::prev(order_.end()));
    return;
  }
  Entry& e = *at->second;
  for (TrafficAggregate& part : e.parts) {
    if (part.price == value.price) {
      part.cost += value.cost;
      part.bytes += value.bytes;
      return;
    }
  }
  e.parts.push_back(value);
}

double TrafficCharger::queued_cost(int account_id) const {
  if (account_cost_.empty()) return 0;
  auto it = account_cost_.find(account_id);
  return it == account_cost_.end() ? 0 : it->second;
}

TrafficCharger::Pending TrafficCharger::take(int slink_id) {
  Pending out;
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (slink_id != 0 && it->key.slink_id != slink_id) {
      ++it;
      continue;
    }
    double& cost = account_cost_[it->account_id];
    for (const TrafficAggregate& part : it->parts) {
      out.emplace_back(it->key, part);
      cost -= part.cost;
      total_cost_ -= part.cost;
    }
    index_.erase(it->key);
    it = order_.erase(it);
  }
  forget_costs_if_empty_locked();
  settled_.notify_all();
  return out;
}

int TrafficCharger::account_of(int slink_id) const {
  DBAccess* d = hooks_.data();
  if (!d) return 0;
  auto link = d->cache()->slinks.find(slink_id);
  return link == d->cache()->slinks.end() ? 0 : link->second.account_id;
}

void TrafficCharger::add(const TrafficAggregateKey& key, const TrafficAggregate& value) {
  add(key, value, account_of(key.slink_id));
}

void TrafficCharger::put_back(const Pending& pending) {
  std::vector<int> accounts;
  for (const auto& entry : pending) accounts.push_back(account_of(entry.first.slink_id));
  put_back(pending, accounts);
}

void TrafficCharger::put_back(const Pending& pending, const std::vector<int>& account_ids) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++epoch_;
    for (size_t i = 0; i < pending.size(); ++i) add_locked(pending[i].first, pending[i].second, account_ids[i]);
  }
  wake_.notify_one();
}

void TrafficCharger::forget_costs_if_empty_locked() {
  // Nothing waits: no account owes anything, whatever the subtractions left over.
  if (!order_.empty()) return;
  account_cost_.clear();
  total_cost_ = 0;
}

uint64_t TrafficCharger::oldest_epoch_locked() const {
  const uint64_t queued = order_.empty() ? UINT64_MAX : order_.front().epoch;
  return std::min(queued, in_flight_epoch_);
}

void TrafficCharger::drain() {
  std::unique_lock<std::mutex> lk(mu_);
  // Everything queued so far has an older epoch than what comes from here on.
  const uint64_t upto = epoch_++;
  if (!running_) {
    // No thread: the batches run here.
    lk.unlock();
    while (true) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (oldest_epoch_locked() > upto) return;
      }
      run_batch();
    }
  }
  ++draining_;
  drain_upto_ = std::max(drain_upto_, upto);
  wake_.notify_one();
  settled_.wait(lk, [&] { return oldest_epoch_locked() > upto || !running_; });
  --draining_;
}

size_t TrafficCharger::queued() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const Entry& e : order_) n += e.parts.size();
  return n;
}

int64_t TrafficCharger::queued_bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  int64_t bytes = 0;
  for (const Entry& e : order_)
    for (const TrafficAggregate& part : e.parts) bytes += part.bytes;
  return bytes;
}

int64_t TrafficCharger::failures() const {
  std::lock_guard<std::mutex> g(mu_);
  return failures_;
}

void TrafficCharger::loop() {
  pthread_setname_np(pthread_self(), "ip_charge");
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (stop_) return;
        // A drain waits for what came before it; what failed since waits for the pause.
        const bool drained = draining_ > 0 && !order_.empty() && order_.front().epoch <= drain_upto_;
        if (!order_.empty() && (drained || std::chrono::steady_clock::now() >= resume_at_)) break;
        if (order_.empty())
          wake_.wait(lk);
        else
          wake_.wait_until(lk, resume_at_);
      }
    }
    const auto started = std::chrono::steady_clock::now();
    const bool failed = run_batch();
    const auto took = std::chrono::steady_clock::now() - started;
    std::lock_guard<std::mutex> g(mu_);
    if (failed) {
      // The database may be gone: no storm of attempts, each of which may wait it out.
      resume_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_pause_ms_);
      retry_pause_ms_ = std::min(retry_pause_ms_ * 2, kMaxRetryPauseMs);
    } else {
      retry_pause_ms_ = kRetryPauseMs;
      // Flows that wait may be lost, charges only merge (and the funds checks count what
      // waits): the flow thread gets the mask kFlowShare times as long once its queue backs
      // up. With a fixed quarter for the charges it fell behind a stream of a million flows a
      // second; while its queue stays short, the charges may take a quarter, and with many
      // subscribers past the barrier they need it to be made inside the stream.
      const double backlog = hooks_.flow_backlog ? hooks_.flow_backlog() : 0;
      const int share = backlog >= kBackedUp ? kFlowShare : kFlowShareKeepingUp;
      resume_at_ = backlog > 0
                       ? std::chrono::steady_clock::now() + share * took
                       : std::chrono::steady_clock::time_point{};
    }
  }
}

int TrafficCharger::lane_key(DBAccess* data, int account_id) {
  // A dealer's payout charges the dealer, whose payout charges its dealer, and so on: every
  // charge that reaches an account runs on the lane of the chain's end (a cycle's least id).
  std::vector<int> chain;
  int id = account_id;
  for (int depth = 0; depth < DBAccess::DealerChainGuard::kMaxDepth; ++depth) {
    auto it = data->cache()->accounts.find(id);
    if (it == data->cache()->accounts.end() || it->second.dealer_account_id == 0) return id;
    chain.push_back(id);
    id = it->second.dealer_account_id;
    auto seen = std::find(chain.begin(), chain.end(), id);
    if (seen != chain.end()) return *std::min_element(seen, chain.end());
  }
  // Deeper than any payout goes: one lane for all such chains.
  return 0;
}

bool TrafficCharger::charge_together(DBAccess* data, Item* const* items, size_t n) {
  try {
    // The lanes' rows are their own: no gap locks to wait for on each other.
    MoneyTransaction tx(data, true);
    if (n > 1) {
      // The counters rows of all of them in one read, not one each.
      std::vector<std::pair<int, int>> classes;
      for (size_t i = 0; i < n; ++i)
        if (items[i]->value.bytes != 0) classes.emplace_back(items[i]->key.slink_id, items[i]->key.tclass_id);
      data->select_ip_traffic_downloaded(classes);
    }
    for (size_t i = 0; i < n; ++i) charge_aggregate(*data, items[i]->key, items[i]->value);
    tx.commit();
    return true;
  } catch (const OBX::DBAError& e) {
    // Logged where raised; rolled back whole, cache and all.
    e.report("TrafficCharger::charge");
  } catch (const std::exception& e) {
    log_message_src(3, kSource, "TrafficCharger::charge: %s", e.what());
  }
  return false;
}

void TrafficCharger::charge_items(DBAccess* data, const std::vector<Item*>& items, std::vector<Item*>* failed,
                                  std::vector<Item*>* untried) {
  for (size_t at = 0; at < items.size(); at += kPerTransaction) {
    const size_t n = std::min(kPerTransaction, items.size() - at);
    if (charge_together(data, &items[at], n)) continue;
    // One of them failed the others' transaction: each goes again in one of its own, up to
    // the first that fails alone too. The rest wait untried (the database may be gone, and
    // each try may take database_timeout), ahead of the failed one, so that a charge that
    // always fails never keeps the others from theirs.
    for (size_t i = 0; i < n; ++i) {
      if (n > 1 && charge_together(data, &items[at + i], 1)) continue;
      failed->push_back(items[at + i]);
      untried->insert(untried->end(), items.begin() + static_cast<std::ptrdiff_t>(at + i + 1), items.end());
      return;
    }
  }
}

bool TrafficCharger::run_batch() {
  std::lock_guard<std::mutex> one(batch_mu_);
  DBAccess* data = hooks_.data();
  if (!data) return true;
  std::vector<Item> batch;
  std::vector<Item*> failed, untried;
  const size_t max_batch = hooks_.flow_backlog && hooks_.flow_backlog() > 0 ? kMaxBatchWhileFlowsWait : kMaxBatch;
  {
    LockGuard mask(kLockCache);
    {
      std::lock_guard<std::mutex> g(mu_);
      in_flight_epoch_ = order_.empty() ? UINT64_MAX : order_.front().epoch;
      size_t entries = 0;
      while (!order_.empty() && entries++ < max_batch) {
        Entry& e = order_.front();
        double& cost = account_cost_[e.account_id];
        for (const TrafficAggregate& part : e.parts) {
          batch.push_back(Item{e.key, e.account_id, part});
          cost -= part.cost;
          total_cost_ -= part.cost;
        }
        index_.erase(e.key);
        order_.pop_front();
      }
    }
    if (!batch.empty()) {
      // By lane, in queue order within each.
      std::unordered_map<int, std::vector<Item*>> by_lane;
      for (Item& item : batch) {
        // The link's account now, which the charge takes too.
        if (const int account = account_of(item.key.slink_id)) item.account_id = account;
        by_lane[lane_key(data, item.account_id)].push_back(&item);
      }
      std::vector<std::vector<Item*>> groups;
      for (auto& [lane, items] : by_lane) groups.push_back(std::move(items));

      try {
        // The first lane waits for a connection if it must, the others take only free ones.
        PooledDBContext first;
        if (!lanes_ && groups.size() > 1) lanes_ = std::make_unique<WorkLanes>(kMaxLanes - 1, "ip_charge");
        const size_t wanted = std::min(groups.size(), lanes_ ? lanes_->size() : size_t{1}) - 1;
        ExtraConnections extra(wanted);
        std::vector<DBCtx*> ctxs = {first.get_context()};
        ctxs.insert(ctxs.end(), extra.get().begin(), extra.get().end());

        // The largest groups first, each to the lane with the least so far.
        std::sort(groups.begin(), groups.end(),
                  [](const auto& a, const auto& b) { return a.size() > b.size(); });
        std::vector<std::vector<Item*>> work(ctxs.size());
        for (auto& group : groups) {
          auto least = std::min_element(work.begin(), work.end(),
                                        [](const auto& a, const auto& b) { return a.size() < b.size(); });
          least->insert(least->end(), group.begin(), group.end());
        }
        std::vector<std::vector<Item*>> lane_failed(ctxs.size()), lane_untried(ctxs.size());
        std::vector<std::function<void()>> jobs;
        for (size_t i = 0; i < ctxs.size(); ++i)
          jobs.emplace_back([this, data, &ctxs, &work, &lane_failed, &lane_untried, i] {
            RouteScope route(data, ctxs[i]);
            charge_items(data, work[i], &lane_failed[i], &lane_untried[i]);
          });
        if (lanes_)
          lanes_->run(jobs);
        else
          jobs[0]();
        for (auto& u : lane_untried) untried.insert(untried.end(), u.begin(), u.end());
        for (auto& f : lane_failed) failed.insert(failed.end(), f.begin(), f.end());
      } catch (const OBX::DBAError& e) {
        // No connection: nothing was charged.
        e.report("TrafficCharger::run_batch");
        failed.clear();
        untried.clear();
        for (Item& item : batch) failed.push_back(&item);
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    // Behind what arrives from now on.
    ++epoch_;
    for (Item* item : untried) add_locked(item->key, item->value, item->account_id);
    for (Item* item : failed) add_locked(item->key, item->value, item->account_id);
    forget_costs_if_empty_locked();
    failures_ += static_cast<int64_t>(failed.size());
    in_flight_epoch_ = UINT64_MAX;
  }
  settled_.notify_all();
  return !failed.empty();
}
