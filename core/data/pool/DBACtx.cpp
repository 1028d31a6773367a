/*
 * Lends database connections under one mutex: one context shared by reference count, the others
 * handed out exclusively from a queue. init sets the process-wide transaction switch and fills the
 * pool; before that get_marked throws and get_free waits. A borrowed context is absent from the
 * queue until put_back returns it and wakes one waiter.
 */
#include "core/data/pool/DBACtx.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/data/pool/DBCtx.h"
#include "core/data/pool/MySQLCtx.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"

namespace {
std::atomic<bool> g_transactions{false};
constexpr int kDefaultConnections = 6;
}  // namespace

bool DBACtx::transactions_enabled() { return g_transactions.load(); }
void DBACtx::set_transactions_enabled_for_test(bool on) { g_transactions.store(on); }

DBACtx::DBACtx() : Module("DBA:Ctx", "dba:ctx", kLockCache) { init_hook = &DBACtx::init; }

DBACtx::~DBACtx() {
  std::lock_guard<std::mutex> g(mu_);
  // Drops only the pool's own reference, so a DBContextRef still holding the shared context keeps
  // it alive; borrowed contexts are left to their borrowers.
  if (shared_) shared_->release();
  shared_ = nullptr;
  for (DBCtx* c : free_) c->release();
  free_.clear();
}

int DBACtx::init(Module* m, OBX::ModMap* owner) {
  auto* self = dynamic_cast<DBACtx*>(m);
  if (!self) return ENOENT;
  OBXConfig* cfg = (owner ? owner : OBX::ModMap::instance())->config();
  if (!cfg) return ENOENT;
  const std::string type = cfg->get("database_type");
  const std::string count_text = cfg->get("dbcount");
  int count = count_text.empty() ? 0 : atoi(count_text.c_str());
  // A missing count, "abc", "1" and "65" all end up as 6. With fewer than 2 there would be no free
  // context beside the shared one, and get_free would wait.
  if (count < 2 || count > 64) count = kDefaultConnections;
  log_message(self, 6, "Creating %d DB connections", count);
  const std::string tx = cfg->get("db_transaction_enable");
  // The match is exact, so "YES" or "1" leaves transactions off.
  if (tx == "yes" || tx == "on" || tx == "true") {
    g_transactions.store(true);
    log_message(self, 5, "DB Transactions are enabled");
  } else {
    g_transactions.store(false);
    log_message(self, 6, "DB Transactions are disabled");
  }
  if (type != "mysql") {
    log_message(self, 2, "Unknown DB type: %s", type.c_str());
    return EINVAL;
  }
  try {
    return self->create_contexts(count);
  } catch (const OBX::DBAError&) {
    log_message(self, 2, "Unable to init some contexts");
    return EINVAL;
  }
}

int DBACtx::create_contexts(int n) {
  for (int i = 0; i < n; ++i) {
    // Connects before taking the lock, so a slow server does not hold up the pool's users. If this
    // throws, the contexts already added stay in the pool.
    DBCtx* ctx = new MySQLCtx();
    std::lock_guard<std::mutex> g(mu_);
    if (!shared_)
      shared_ = ctx;
    else
      free_.push_back(ctx);
  }
  return 0;
}

DBCtx* DBACtx::get_marked() {
  std::lock_guard<std::mutex> g(mu_);
  if (!shared_) throw OBX::DBASQLError("Unable to get marked DB context");
  // Counted under mu_, so the destructor cannot drop the last reference in between; the caller
  // owes one release().
  shared_->add_ref();
  return shared_;
}

DBCtx* DBACtx::get_free() {
  std::unique_lock<std::mutex> lk(mu_);
  log_message(this, 7, "Looking for free context");
  // Rechecks the queue on waking, since another thread may have taken the context first. There is
  // no time limit.
  returned_.wait(lk, [this] { return !free_.empty(); });
  DBCtx* c = free_.front();
  free_.pop_front();
  return c;
}

DBCtx* DBACtx::try_get_free() {
  std::lock_guard<std::mutex> g(mu_);
  if (free_.empty()) return nullptr;
  DBCtx* c = free_.front();
  free_.pop_front();
  return c;
}

void DBACtx::put_back(DBCtx* ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    log_message(this, 7, "Pushing back free context");
    // Next out: the connection used last is the warm one (server thread, caches), which
    // keeps a charge's own transaction as fast as the statements it wraps.
    free_.push_front(ctx);
  }
  returned_.notify_one();
}

size_t DBACtx::free_count() {
  std::lock_guard<std::mutex> g(mu_);
  return free_.size();
}
