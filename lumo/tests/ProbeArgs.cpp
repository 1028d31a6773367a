/*
 * Turns the probe's argument list into a ProbeArgs in one left-to-right pass. Options and data
 * items may be mixed; items keep their order, and a repeated option takes its last value. Results
 * gather in a local that is moved to the caller at the very end, so a refused command line leaves
 * *out untouched.
 */
#include "lumo/tests/ProbeArgs.h"

#include <cerrno>
#include <charconv>
#include <limits>

namespace {

// The whole text as a number in [lo, hi]; no sign games, no trailing bytes.
bool to_number(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  // Each test catches a different input: ec a number beyond 64 bits or no digits at all, p != end
  // a tail such as the x in "80x", the last two the caller's range.
  if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int parse_probe_args(const std::vector<std::string>& argv, ProbeArgs* out, std::string* error) {
  ProbeArgs a;
  bool have_host = false, have_port = false, have_login = false, have_password = false, have_call = false;
  constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
  auto fail = [&](const std::string& what) {
    *error = what;
    return EINVAL;
  };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argv.size()) return fail(arg + " needs a value");
      // The value is taken whatever it looks like, so "--call -5" works and a password may itself
      // begin with dashes.
      const std::string& v = argv[++i];
      std::int64_t n = 0;
      if (arg == "--host") {
        a.host = v;
        // An empty host counts as missing, while an empty login or password is accepted.
        have_host = !v.empty();
      } else if (arg == "--port") {
        if (!to_number(v, 1, 65535, &n)) return fail("--port must be 1..65535");
        a.port = static_cast<int>(n);
        have_port = true;
      } else if (arg == "--login") {
        a.login = v;
        have_login = true;
      } else if (arg == "--password") {
        a.password = v;
        have_password = true;
      } else if (arg == "--type") {
        if (!to_number(v, kIntMin, kIntMax, &n)) return fail("--type must be an integer");
        a.login_type = static_cast<int>(n);
      } else if (arg == "--ssl") {
        if (!to_number(v, 0, 2, &n)) return fail("--ssl must be 0, 1 or 2");
        a.ssl_mode = static_cast<int>(n);
      } else if (arg == "--ca") {
        a.ca_file = v;
      } else if (arg == "--call") {
        if (!to_number(v, kIntMin, kIntMax, &n)) return fail("--call must be an integer");
        a.call = static_cast<int>(n);
        have_call = true;
      } else if (arg == "--read") {
        a.reads.clear();
        // Kinds sit at even positions and commas at odd ones: "i,s,l" is read at 0, 2 and 4.
        for (std::size_t k = 0; k < v.size(); k += 2) {
          const char kind = v[k];
          if ((kind != 'i' && kind != 'l' && kind != 's') || (k + 1 < v.size() && v[k + 1] != ','))
            return fail("--read takes a comma list of i, l and s");
          a.reads.push_back(kind);
        }
        // "i," passes the loop, since k goes from 0 straight to the end, so the trailing comma is
        // caught here. Testing for an empty list first keeps back() off an empty string.
        if (a.reads.empty() || v.back() == ',') return fail("--read takes a comma list of i, l and s");
      } else {
        return fail("unknown option " + arg);
      }
      continue;
    }
    // Two characters are enough: "s:" is a valid item with empty text, while "i:" fails later as a
    // number.
    if (arg.size() < 2 || arg[1] != ':') return fail("an item is i:, l:, b: or s: and its value: " + arg);
    ProbeItem item{arg[0], 0, arg.substr(2)};
    constexpr std::int64_t kLongMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kLongMax = std::numeric_limits<std::int64_t>::max();
    // An unknown kind gets the 64-bit range here, but is refused below before the range is used.
    const std::int64_t lo = item.kind == 'b' ? 0 : item.kind == 'i' ? kIntMin : kLongMin;
    const std::int64_t hi = item.kind == 'b' ? 255 : item.kind == 'i' ? kIntMax : kLongMax;
    if (item.kind != 's') {
      if (item.kind != 'i' && item.kind != 'l' && item.kind != 'b') return fail("unknown item kind: " + arg);
      if (!to_number(item.text, lo, hi, &item.number)) return fail("item out of range: " + arg);
      item.text.clear();
    }
    a.items.push_back(std::move(item));
  }
  // Checked only after the loop, so the required options may come in any order.
  if (!have_host || !have_port || !have_login || !have_password || !have_call)
    return fail("--host, --port, --login, --password and --call are required");
  // Encryption without a trust anchor would be unverified: refuse it here.
  if (a.ssl_mode != 0 && a.ca_file.empty()) return fail("--ssl needs --ca");
  *out = std::move(a);
  return 0;
}
