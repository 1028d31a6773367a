#pragma once
// Waiting on a condition with a deadline instead of sleeping a fixed time. Header-only, like
// TempDir.h.
#include <chrono>
#include <thread>

namespace test_support {

// Calls done() every `step` until it returns true or `timeout` has passed; whether it did.
// The last call starts after the deadline, so a thread that got no time until then still
// has its condition looked at.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() > deadline;
    if (done()) return true;
    if (late) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace test_support
