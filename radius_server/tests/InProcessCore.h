#pragma once
// The core's side of both RADIUS sessions in the test's own process, for the tests that run
// under ThreadSanitizer and the benchmarks: grants every login (no TLS), accepts 0x1003 and
// 0x1004, hands the feed call to the test to write on, and reads each 0x1004 request with the
// stream's reader, answering 0x1005 and 0x1051. One thread accepts, one serves each connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lumo/LumoConn.h"
#include "lumo/streams/RadiusUpload.h"
#include "platform/Socket.h"

class InProcessCore {
 public:
  // Set before the sessions log in; both run on a connection's thread.
  // The feed call, accepted: write commands on it; the call closes when this returns false.
  std::function<bool(LumoConn&)> on_feed;
  // Each request as read, and the packets it took.
  std::function<void(const radius_upload::Request&, int packets)> on_request;

  InProcessCore();
  ~InProcessCore();
  InProcessCore(const InProcessCore&) = delete;
  InProcessCore& operator=(const InProcessCore&) = delete;

  int port() const { return port_; }
  int calls(int32_t function) const { return function == radius_upload::kFunction ? upload_calls_ : feed_calls_; }
  uint64_t requests() const { return requests_; }

 private:
  void accept_loop();
  void serve(int fd);
  bool receive(LumoConn& c);

  platform::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> served_;  // guarded by mu_
  std::atomic<int> feed_calls_{0};
  std::atomic<int> upload_calls_{0};
  std::atomic<uint64_t> requests_{0};
  int32_t next_handle_ = 100;  // the upload call's thread's
};
