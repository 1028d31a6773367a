#pragma once
// Shared by the foundation tests: the LockSet entries held, and from tests/support a temp dir,
// the debug stream captured, and the log files read back as lines with the time stamps cut off
// (so tests compare the fixed text only).
#include <mutex>

#include "foundation/LockSet.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace foundation_test {

using test_support::count_of;
using test_support::log_lines;
using test_support::LogCapture;
using test_support::read_lines;
using test_support::TempDir;
using test_support::unstamped;

// The LockSet entries that somebody holds right now, as a mask.
inline int busy_entries() {
  LockSet& ls = LockSet::instance();
  std::lock_guard<std::mutex> lk(ls.master());
  int busy = 0;
  for (int i = 0; i < LockSet::kEntries; ++i) {
    if (ls.try_lock(1 << i) == 0)
      ls.release(1 << i);
    else
      busy |= 1 << i;
  }
  return busy;
}

}  // namespace foundation_test
