#pragma once
// The replies an endpoint's thread sent lately, by what makes a request the same one again
// (RFC 5080 2.2.2): the sender's address and port, the Identifier and the Request
// Authenticator. A NAS that lost a reply sends the request again; it gets the same octets,
// and the request is not handled twice (a charge counted once, a session started once). The
// request's octets must match too (by a digest): a packet under the same key with other
// contents is no retransmission and goes through the checks as any other.
// Entries last the window; the oldest goes first when the bound is reached.
// Thread-safety: none; each endpoint thread has its own.
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

class ReplyCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(30);
  // ~5 s of one thread's share at 110 000 requests/s over 8 threads (a NAS retries after 3 to
  // 5 s); some 10 MB at most.
  static constexpr size_t kEntries = 65536;

  explicit ReplyCache(Clock::duration window = kWindow, size_t entries = kEntries)
      : window_(window), bound_(entries ? entries : 1) {}

  // The reply sent to this request (its datagram's octets) within the window, or null.
  const std::vector<uint8_t>* find(const sockaddr_in& sender, const std::vector<uint8_t>& request,
                                   Clock::time_point now);
  // The reply just sent; a newer one of the same key replaces it. A request below 20 octets
  // is not kept.
  void insert(const sockaddr_in& sender, const std::vector<uint8_t>& request, std::vector<uint8_t> reply,
              Clock::time_point now);
  size_t size() const { return index_.size(); }

 private:
  using Key = std::array<uint8_t, 23>;  // address 4, port 2, identifier 1, authenticator 16
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  struct Entry {
    Key key;
    size_t digest;  // of the whole request
    Clock::time_point sent;
    std::vector<uint8_t> reply;
  };
  static Key key_of(const sockaddr_in& sender, const std::vector<uint8_t>& request);
  static size_t digest_of(const std::vector<uint8_t>& request);
  // Drops what is older than the window, and the oldest beyond room.
  void expire(Clock::time_point now, size_t room);

  Clock::duration window_;
  size_t bound_;
  // In the order sent; index_ maps a key to its newest entry's number (first_ + position).
  std::deque<Entry> entries_;
  uint64_t first_ = 0;
  std::unordered_map<Key, uint64_t, KeyHash> index_;
};
