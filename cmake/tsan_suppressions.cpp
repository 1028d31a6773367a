// Linked into every program and test of the tsan preset. glibc re-reads the time zone at
// every mktime when TZ is unset, under a lock of its own that ThreadSanitizer cannot see:
// two charging lanes computing period starts at once are not a race. Weak, like the
// runtime's own default, so the copies that reach one link through several libraries agree.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
    return "race:tzset_internal\n";
}
