/*
 * Keeps sent replies in a deque in sending order, with a hash index from request key to entry
 * number. Both find and insert first drop expired entries from the front, so a lookup meets only
 * live ones. Numbers do not restart when entries go: first_ is the number of the front entry, and
 * an entry's number minus first_ is its position in the deque.
 */
#include "radius_server/ReplyCache.h"

#include <cstring>

namespace {
constexpr size_t kHeader = 20;
constexpr size_t kOffAuthenticator = 4;
}  // namespace

ReplyCache::Key ReplyCache::key_of(const sockaddr_in& sender, const std::vector<uint8_t>& request) {
  Key k;
  memcpy(k.data(), &sender.sin_addr.s_addr, 4);
  memcpy(k.data() + 4, &sender.sin_port, 2);
  k[6] = request[1];
  memcpy(k.data() + 7, request.data() + kOffAuthenticator, 16);
  return k;
}

size_t ReplyCache::digest_of(const std::vector<uint8_t>& request) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
}

void ReplyCache::expire(Clock::time_point now, size_t room) {
  // insert passes room 1, so a full deque gives up its front before the push; find passes 0.
  // Stopping at the first young entry relies on callers passing times that do not go back.
  while (!entries_.empty() && (entries_.size() + room > bound_ || now - entries_.front().sent >= window_)) {
    const auto it = index_.find(entries_.front().key);
    // A key sent again later points at its newer entry, which stays.
    if (it != index_.end() && it->second == first_) index_.erase(it);
    entries_.pop_front();
    ++first_;
  }
}

const std::vector<uint8_t>* ReplyCache::find(const sockaddr_in& sender, const std::vector<uint8_t>& request,
                                             Clock::time_point now) {
  expire(now, 0);
  if (request.size() < kHeader) return nullptr;
  const auto it = index_.find(key_of(sender, request));
  if (it == index_.end()) return nullptr;
  // With first_ at 100, number 103 is entries_[3].
  const Entry& e = entries_[it->second - first_];
  return e.digest == digest_of(request) ? &e.reply : nullptr;
}

void ReplyCache::insert(const sockaddr_in& sender, const std::vector<uint8_t>& request, std::vector<uint8_t> reply,
                        Clock::time_point now) {
  if (request.size() < kHeader) return;
  expire(now, 1);
  const Key k = key_of(sender, request);
  entries_.push_back(Entry{k, digest_of(request), now, std::move(reply)});
  index_[k] = first_ + entries_.size() - 1;
}
