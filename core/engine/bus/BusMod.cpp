/*
 * Ties the message worker, the flow classifier and the scheduler to one lifetime, under a
 * singleton made on demand. The constructor builds and attaches them but starts none of them. The
 * public start and stop take mu_ and call the _locked forms; the period hook calls those forms
 * directly, because it holds mu_ itself across the whole stop, reload and restart.
 */
#include "core/engine/bus/BusMod.h"

#include <atomic>
#include <new>

#include "core/data/DBA.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/periodic/BusPeriodic.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

namespace {
std::atomic<BusMod*> g_instance{nullptr};
std::mutex g_instance_mu;
}  // namespace

BusMod* BusMod::instance() {
  // This acquire load pairs with the release store below, so a caller that skips the mutex still
  // sees a fully constructed object.
  if (BusMod* bus = g_instance.load(std::memory_order_acquire)) return bus;
  std::lock_guard<std::mutex> g(g_instance_mu);
  if (BusMod* bus = g_instance.load(std::memory_order_acquire)) return bus;
  BusMod* bus = new (std::nothrow) BusMod();
  // A failed allocation stores null, so the next call tries again.
  g_instance.store(bus, std::memory_order_release);
  return bus;
}

BusMod::BusMod() : Module("BusMod", "busmod", kLockCache) {
  on_period = &BusMod::period_hook;
  logic_ = std::make_unique<BusLogic>(1);
  classif_ = std::make_unique<BusClassif>();
  periodic_ = std::make_unique<BusPeriodic>();
  BusConnection& bus = core_bus_connection();
  bus.attach(logic_.get());
  bus.attach(classif_.get());
  bus.attach(periodic_.get());
}

BusMod::~BusMod() {
  // Must come first: the parts are detached and freed below, so they have to be stopped by then.
  stop();
  BusConnection& bus = core_bus_connection();
  // The typed null selects which attach overload, and so which part, is cleared.
  bus.attach(static_cast<BusPeriodic*>(nullptr));
  bus.attach(static_cast<BusClassif*>(nullptr));
  bus.attach(static_cast<BusLogic*>(nullptr));
  periodic_.reset();
  classif_.reset();
  logic_.reset();
  BusMod* self = this;
  // Clears the pointer only while it still names this object.
  g_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

int BusMod::set_flow_queue(FlowQueue* queue) {
  classif_->set_flow_queue(queue);
  return 0;
}

int BusMod::start() {
  std::lock_guard<std::mutex> g(mu_);
  return start_locked();
}

int BusMod::stop() {
  std::lock_guard<std::mutex> g(mu_);
  return stop_locked();
}

int BusMod::start_locked() {
  log_message(this, 7, "try to start buslogic");
  logic_->start();
  log_message(this, 7, "try to start busclassif");
  // A classifier that fails to start is only logged: the scheduler still starts and the result
  // stays 0.
  if (const int r = classif_->start(); r != 0) log_message(this, 2, "Unable to start the flow processor: %i", r);
  log_message(this, 7, "try to start busperidic");
  periodic_->start();
  // A request made while it was stopped was ignored: the data may have moved since.
  periodic_->rehash_periodic();
  return 0;
}

int BusMod::stop_locked() {
  log_message(this, 7, "try to stop buslogic");
  logic_->stop(1);
  log_message(this, 7, "try to stop busclassif");
  classif_->stop();
  log_message(this, 7, "try to stop busperiodic");
  return periodic_->stop();
}

int BusMod::period_hook(StatObject* so) {
  auto* self = static_cast<BusMod*>(so);
  if (!self) return ENOENT;
  OBX::ModMap* registry = self->owner();
  if (!registry || registry->shutting_down()) return 0;
  std::lock_guard<std::mutex> g(self->mu_);
  self->stop_locked();
  try {
    if (DBA* dba = registry->dba()) dba->reverify();
  } catch (const OBX::DBAError& e) {
    // Charging and the timed events must not stop with a failed reload.
    log_message(self, 2, "The cache reload failed, the bus goes on with the cache it has: %s", e.message().c_str());
  }
  self->start_locked();
  return 0;
}
