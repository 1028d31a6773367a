#pragma once
// Five lock entries, taken together by a bit mask, all or nothing, so callers can combine
// masks freely without a lock order. The masks in use are the LockMask values below.
// Thread-safety: any thread. An entry is not recursive: a thread must not take a mask that
// overlaps one it already holds. Entries may be released by another thread than the taker.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

// The one definition of each mask. The cache mask takes entries 0-2 (bits above 4 hold
// nothing), so it also waits for the function rights and the raw store.
enum LockMask : int {
  kLockCache = 0xE7,     // the cache and the modules (231)
  kLockRights = 2,       // function rights
  kLockRawStore = 4,     // the raw traffic store
  kLockLogLine = 8,      // one log line (the logger itself writes without it)
  kLockRehash = 16,      // the rehash listeners
};

class LockSet {
 public:
  static constexpr int kEntries = 5;

  static LockSet& instance();

  // Caller holds master(). 0 when every entry of the mask is now held; otherwise the busy
  // entry is returned as 1 + its index and none of the mask's entries is held.
  int try_lock(int mask);
  // Caller holds master(). Frees the mask's entries and wakes their waiters; returns 0.
  int release(int mask);
  // Caller holds master(). How often mask kLockCache was taken (benchmarks count the takes
  // of a piece of work).
  uint64_t cache_acquisitions() const { return cache_acquisitions_; }

  std::mutex& master() { return master_; }
  std::condition_variable& condition(int entry) { return cond_[entry]; }

 private:
  LockSet() = default;

  std::mutex master_;
  bool held_[kEntries] = {};  // guarded by master_
  uint64_t cache_acquisitions_ = 0;  // guarded by master_: counted where the take is, no atomic
  std::condition_variable cond_[kEntries];
};

// Holds a LockSet mask for a scope.
class LockGuard {
 public:
  explicit LockGuard(int mask);
  ~LockGuard();

  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  static void acquire(int mask);
  static void release(int mask);
  static void acquire_log() { acquire(kLockLogLine); }
  static void release_log() { release(kLockLogLine); }
  static void acquire_rehash() { acquire(kLockRehash); }
  static void release_rehash() { release(kLockRehash); }

 private:
  int mask_;
};

// Scoped lock of one pthread mutex; does nothing for none.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t* mu) : mu_(mu) {
    if (mu_) pthread_mutex_lock(mu_);
  }
  ~MutexGuard() {
    if (mu_) pthread_mutex_unlock(mu_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t* mu_;
};
