#include "foundation/ModMap.h"

#include <cerrno>

#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/OBXConfig.h"
#include "foundation/RehashManager.h"

namespace OBX {

namespace {
ModMap* g_instance = nullptr;
std::mutex g_instance_mu;
}  // namespace

ModMap* ModMap::instance() {
  std::lock_guard<std::mutex> g(g_instance_mu);
  if (!g_instance) g_instance = new ModMap();
  return g_instance;
}

void ModMap::destroy() {
  ModMap* m;
  {
    std::lock_guard<std::mutex> g(g_instance_mu);
    m = g_instance;
  }
  // The pointer stays published while the modules are torn down, so their deinit hooks
  // reach this registry (with its slots emptied) rather than building a new one.
  delete m;
  std::lock_guard<std::mutex> g(g_instance_mu);
  if (g_instance == m) g_instance = nullptr;
}

ModMap::ModMap() : Module("ModMap", "", kLockCache) {
  on_period = &ModMap::period_hook;
  auto* rehash = new RehashManager();
  rehash_ = rehash;
  slot_modules_[kRehash] = rehash;
  insert(rehash);
}

int ModMap::set_logger(Logger* m) { return set_slot(kLogger, logger_, m); }
int ModMap::set_config(OBXConfig* m) { return set_slot(kConfig, config_, m); }

int ModMap::insert(Module* m) {
  if (!m) {
    count_error();
    return ENOENT;
  }
  LockGuard guard(m->lock_mask());
  const std::string key = m->key();
  {
    std::lock_guard<std::recursive_mutex> g(map_mu_);
    if (modules_.count(key)) {
      count_error();
      log_message(this, 3, "Module '%s' already exist", key.c_str());
      return EINVAL;
    }
    modules_[key] = m;
  }
  // The init hook runs without map_mu_: it may insert or look up other modules.
  int r;
  try {
    r = m->attach(this);
  } catch (...) {
    // A hook that throws fails like one that returns an error; then the exception goes on.
    forget_failed(m);
    throw;
  }
  if (r != 0) {
    forget_failed(m);
    throw initException(key);
  }
  count_event();
  log_message(this, 5, "Sub-Module '%s' inserted...", key.c_str());
  return 0;
}

int ModMap::erase(const std::string& key) {
  int mask = 0;
  {
    std::lock_guard<std::recursive_mutex> g(map_mu_);
    auto it = modules_.find(key);
    if (it == modules_.end()) {
      count_error();
      return 0;
    }
    mask = it->second->lock_mask();
  }
  LockGuard guard(mask);
  Module* m = nullptr;
  {
    // Another thread may have erased it while this one waited for the mask.
    std::lock_guard<std::recursive_mutex> g(map_mu_);
    auto it = modules_.find(key);
    if (it == modules_.end()) {
      count_error();
      return 0;
    }
    m = it->second;
    // Out of the map before its hook runs, so no other erase (nor the destructor) reaches
    // it twice.
    modules_.erase(it);
  }
  if (slot_modules_[kDba] == m && rehash_) rehash_->set_dba(nullptr);
  clear_slots_of(m);
  m->detach(this);
  count_event();
  log_message(this, 5, "Sub-Module '%s' erased...", key.c_str());
  return 0;
}

void ModMap::forget_failed(Module* m) {
  const std::string key = m->key();
  std::lock_guard<std::recursive_mutex> g(map_mu_);
  modules_.erase(key);
  // The module stays with its creator: no slot and no listener may keep pointing to it.
  if (slot_modules_[kDba] == m && rehash_) rehash_->set_dba(nullptr);
  clear_slots_of(m);
  log_message(this, 5, "Error loading module '%s'", key.c_str());
  count_error();
}

Module* ModMap::find(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> g(map_mu_);
  auto it = modules_.find(key);
  return it == modules_.end() ? nullptr : it->second;
}

int ModMap::send_rehash(RehashTarget target, RehashAction action, void* ptr) {
  RehashManager* r = rehash_;
  if (!r) return ENOENT;
  return r->on_rehash(target, action, ptr);
}

int ModMap::period_hook(StatObject* so) {
  auto* self = static_cast<ModMap*>(so);
  if (!self) return ENOENT;
  if (self->logger_) self->logger_->reopen();
  log_message(self, 5, "Log file reopened");
  {
    std::lock_guard<std::recursive_mutex> g(self->map_mu_);
    for (auto& [key, m] : self->modules_) m->run_period_report();
  }
  return StatObject::report_period(self);
}

void ModMap::clear_slots_of(Module* m) {
  for (int s = 0; s < kSlots; ++s) {
    if (slot_modules_[s] != m) continue;
    slot_modules_[s] = nullptr;
    switch (s) {
      case kDba: dba_ = nullptr; break;
      case kDbaCtx: dbactx_ = nullptr; break;
      case kLogger: logger_ = nullptr; break;
      case kNfBuffer: nfbuffer_ = nullptr; break;
      case kBusMod: busmod_ = nullptr; break;
      case kCtx: ctx_ = nullptr; break;
      case kConfig: config_ = nullptr; break;
      case kFw: fw_ = nullptr; break;
      case kRehash: rehash_ = nullptr; break;
    }
  }
}

ModMap::~ModMap() {
  // In key order, one module at a time, each out of the map before its deinit hook runs: a
  // hook may erase later modules (the firewall manager erases its agents), which are then not
  // met again. The walk resumes after the last key seen, as the map may change under it.
  std::string last;
  bool started = false;
  for (;;) {
    std::string key;
    Module* m = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(map_mu_);
      auto it = started ? modules_.upper_bound(last) : modules_.begin();
      if (it == modules_.end()) break;
      started = true;
      key = last = it->first;
      if (key == "logger") {
        log_message(this, 5, "Skipping 'logger' module...");
        continue;
      }
      m = it->second;
      modules_.erase(it);
      // Empty the slot first: a later module's deinit must not reach a deleted one.
      clear_slots_of(m);
    }
    m->detach(this);
    log_message(this, 5, "Sub-Module '%s' erased...", key.c_str());
    delete m;
  }
  std::lock_guard<std::recursive_mutex> g(map_mu_);
  modules_.clear();
  logger_ = nullptr;
  slot_modules_[kLogger] = nullptr;
}

}  // namespace OBX
