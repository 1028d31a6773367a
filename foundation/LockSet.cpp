/*
 * Grants sets of lock entries under one master mutex. LockGuard asks try_lock for its whole mask,
 * sleeps on the condition of the entry that was busy, and then tries the whole mask again.
 */
#include "foundation/LockSet.h"

LockSet& LockSet::instance() {
  // Never destroyed: detached threads may still log while static destructors run.
  static LockSet* set = new LockSet();
  return *set;
}

int LockSet::try_lock(int mask) {
  int taken = 0;
  for (int i = 0; i < kEntries; ++i) {
    if (!(mask & (1 << i))) continue;
    if (held_[i]) {
      // Undoing needs no notify: master was held throughout, so nobody saw these entries taken.
      for (int j = 0; j < i; ++j)
        if (taken & (1 << j)) held_[j] = false;
      return i + 1;
    }
    held_[i] = true;
    taken |= 1 << i;
  }
  if (mask == kLockCache) ++cache_acquisitions_;
  return 0;
}

int LockSet::release(int mask) {
  for (int i = 0; i < kEntries; ++i) {
    if (!(mask & (1 << i))) continue;
    held_[i] = false;
    cond_[i].notify_all();
  }
  return 0;
}

void LockGuard::acquire(int mask) {
  LockSet& ls = LockSet::instance();
  std::unique_lock<std::mutex> lk(ls.master());
  // wait gives up master while asleep; otherwise no releaser could get in.
  for (int busy; (busy = ls.try_lock(mask)) != 0;) ls.condition(busy - 1).wait(lk);
}

void LockGuard::release(int mask) {
  LockSet& ls = LockSet::instance();
  std::lock_guard<std::mutex> lk(ls.master());
  ls.release(mask);
}

LockGuard::LockGuard(int mask) : mask_(mask) { acquire(mask_); }

LockGuard::~LockGuard() { release(mask_); }
