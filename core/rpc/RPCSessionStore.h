#pragma once
// The resumable LUMO sessions: identities kept under the 16-byte challenge of a session that
// ended, until a trusted client resumes one or its time is up, and the cleaner thread that
// removes the expired ones.
// Thread-safety: store, restore, size and stop may be called from any thread. mu_ guards the
// expiry list and the map; the cleaner takes a session off both and frees it in one critical
// section, so a restore at the same moment never sees a freed session. The store owns its
// sessions and its cleaner; the destructor stops and joins it.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class RPCSessionStore {
 public:
  using Key = std::array<uint8_t, 16>;
  static constexpr int kDefaultTimeout = 300;  // seconds

  RPCSessionStore() = default;
  ~RPCSessionStore();

  RPCSessionStore(const RPCSessionStore&) = delete;
  RPCSessionStore& operator=(const RPCSessionStore&) = delete;

  // Set before start(); sessions keep the expiry they were stored with.
  void set_timeout(int seconds);
  int timeout() const;

  // Starts the cleaner: 0, EBUSY when it was started already, or the thread's error.
  [[nodiscard]] int start();
  // Asks the cleaner to end and wakes it; with join, waits for it. The destructor joins.
  void stop(bool join);

  // Keeps address and uid under key until now + timeout; a session stored under the same key
  // goes first. 0, or ENOMEM.
  [[nodiscard]] int store(const Key& key, uint32_t address, int uid);
  // Takes the session of key out and gives its address and uid: 0, or EINVAL when the key is
  // not stored (never stored, restored already, or expired and removed). Does not look at
  // the expiry: a session is restorable until the cleaner removes it.
  [[nodiscard]] int restore(const Key& key, uint32_t* address, int* uid);

  size_t size() const;
  // The stored keys, earliest expiry first.
  std::vector<Key> keys_by_expiry_for_test() const;

 private:
  struct Session;
  using ExpiryList = std::multimap<time_t, Session*>;
  struct Session {
    Key key;
    time_t expiry;
    uint32_t address;
    int uid;
    ExpiryList::iterator at;  // its place in list_
  };

  void run_cleaner();
  // Off the list and the map, then freed; the caller holds mu_.
  void remove_locked(std::map<Key, Session>::iterator it);

  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes the cleaner on every change and on stop
  ExpiryList list_;             // guarded by mu_; ascending expiry, the newest first among equals
  std::map<Key, Session> sessions_;  // guarded by mu_
  int timeout_ = kDefaultTimeout;    // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::thread cleaner_;  // started and joined by the owner's thread
};
