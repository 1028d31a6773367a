/*
 * Keeps each identity in a map by key and in a list ordered by expiry, both changed together under
 * one mutex. The cleaner sleeps until the head of the list expires; store() and restore() notify
 * it, so it looks at the head again. stopping_ is not reset, so a stopped cleaner cannot be put
 * back to work.
 */
#include "core/rpc/RPCSessionStore.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

RPCSessionStore::~RPCSessionStore() { stop(true); }

void RPCSessionStore::set_timeout(int seconds) {
  std::lock_guard<std::mutex> g(mu_);
  timeout_ = seconds;
}

int RPCSessionStore::timeout() const {
  std::lock_guard<std::mutex> g(mu_);
  return timeout_;
}

int RPCSessionStore::start() {
  if (cleaner_.joinable()) return EBUSY;
  try {
    cleaner_ = std::thread([this] { run_cleaner(); });
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

void RPCSessionStore::stop(bool join) {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (join && cleaner_.joinable()) cleaner_.join();
}

int RPCSessionStore::store(const Key& key, uint32_t address, int uid) {
  std::lock_guard<std::mutex> g(mu_);
  // The old session goes before the new one is made, so ENOMEM leaves nothing under the key.
  if (auto old = sessions_.find(key); old != sessions_.end()) remove_locked(old);
  const time_t expiry = time(nullptr) + timeout_;
  try {
    auto [it, inserted] = sessions_.emplace(key, Session{key, expiry, address, uid, {}});
    // The hint at the first equal expiry puts the new session ahead of the older ones.
    try {
      // Map nodes do not move, so the list may point into the map until remove_locked() drops
      // both.
      it->second.at = list_.emplace_hint(list_.lower_bound(expiry), expiry, &it->second);
    } catch (const std::bad_alloc&) {
      // Undone so that the map holds no session without a place in the list.
      sessions_.erase(it);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  cv_.notify_one();
  return 0;
}

int RPCSessionStore::restore(const Key& key, uint32_t* address, int* uid) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return EINVAL;
  *address = it->second.address;
  *uid = it->second.uid;
  remove_locked(it);
  cv_.notify_one();
  return 0;
}

size_t RPCSessionStore::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return sessions_.size();
}

std::vector<RPCSessionStore::Key> RPCSessionStore::keys_by_expiry_for_test() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Key> keys;
  for (const auto& [expiry, s] : list_) keys.push_back(s->key);
  return keys;
}

void RPCSessionStore::remove_locked(std::map<Key, Session>::iterator it) {
  list_.erase(it->second.at);
  sessions_.erase(it);
}

void RPCSessionStore::run_cleaner() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    if (list_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const time_t expiry = list_.begin()->first;
    if (time(nullptr) >= expiry) {
      // Found and freed under the same lock: no restore can take it in between.
      remove_locked(sessions_.find(list_.begin()->second->key));
      continue;
    }
    // Any wake-up, early or not, goes back to the loop and reads the head afresh.
    cv_.wait_until(lk, std::chrono::system_clock::from_time_t(expiry));
  }
}
