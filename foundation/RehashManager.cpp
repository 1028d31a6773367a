/*
 * Keeps a set of listeners and passes each change message on to them. Adding a listener sets its
 * back-pointer to the manager, and either side may go first: a dying listener uses that pointer to
 * leave the set, while detach_all clears the pointers of those that remain. Both paths hold mask
 * kLockRehash.
 */
#include "foundation/RehashManager.h"

#include <cerrno>

#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

RehashListener::~RehashListener() { unregister(); }

void RehashListener::unregister() {
  LockGuard guard(kLockRehash);
  if (manager_) manager_->remove_locked(this);
}

RehashManager::RehashManager() : Module("Rehash", "rehash", kLockRehash) {
  deinit_hook = &RehashManager::detach_all;
  log_message(this, 7, "Rehash manager started");
}

// The first pointer found through the owner is kept, so later calls return it until set_dba
// replaces it.
DBA* RehashManager::get_dba() {
  if (!dba_cache_ && owner()) dba_cache_ = owner()->dba();
  if (!dba_cache_) throw OBX::DBAGlukError("NULL DBA pointer...");
  return dba_cache_;
}

void RehashManager::add_listener(RehashListener* l) {
  if (!l) return;
  LockGuard guard(kLockRehash);
  // The data module first: a failure must not leave a half-registered listener behind.
  DBA* dba = get_dba();
  // A listener added twice has one entry in the set, so a broadcast calls it once.
  listeners_.insert(l);
  l->dba_ = dba;
  l->manager_ = this;
  log_message(this, 7, "Rehash messages listener added...");
}

void RehashManager::remove_listener(RehashListener* l) {
  if (!l) return;
  LockGuard guard(kLockRehash);
  remove_locked(l);
}

// The caller holds mask kLockRehash, as unregister and remove_listener do.
void RehashManager::remove_locked(RehashListener* l) {
  if (listeners_.erase(l)) {
    l->manager_ = nullptr;
    log_message(this, 7, "Rehash messages listener removed...");
  } else {
    log_message(this, 4, "Attempt to unload unexistent Rehash listener...");
  }
}

int RehashManager::broadcast(int target, int action, void* ptr) {
  LockGuard guard(kLockRehash);
  for (RehashListener* l : listeners_) l->on_rehash(target, action, ptr);
  return 0;
}

size_t RehashManager::listener_count() const {
  LockGuard guard(kLockRehash);
  return listeners_.size();
}

int RehashManager::detach_all(Module* m, OBX::ModMap*) {
  auto* self = dynamic_cast<RehashManager*>(m);
  if (!self) return ENOENT;
  LockGuard guard(kLockRehash);
  // With a null back-pointer, a later unregister leaves this manager alone.
  for (RehashListener* l : self->listeners_) l->manager_ = nullptr;
  return 0;
}
