#pragma once
// What the load programs run by hand (netflow_gen, netflow_sink, radius_load) share: their
// option values and the monotonic clock in seconds.
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace load_tools {

// A whole number of plain digits; false for a sign, a fraction or anything after it.
inline bool parse_u64(const char* s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || *s == '-') return false;
  *out = v;
  return true;
}

// A number above 0 (or 0 itself with zero_ok).
inline bool parse_double(const char* s, double* out, bool zero_ok = false) {
  char* end = nullptr;
  errno = 0;
  const double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v > 0 || (zero_ok && v == 0))) return false;
  *out = v;
  return true;
}

inline double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace load_tools
