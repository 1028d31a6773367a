#pragma once
// The pause of a spin-wait: lets the sibling hyperthread run and saves power while a
// short-held flag or lock is polled.
namespace obx5 {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A lock held for a few lookups or a copy at a time: a short spin on try_lock before
// blocking spares most of the futex sleeps and wake-ups of its hand-overs.
template <class Mutex>
void lock_spinning(Mutex& m, int spins = 200) {
  for (int i = 0; i < spins; ++i) {
    if (m.try_lock()) return;
    cpu_relax();
  }
  m.lock();
}

}  // namespace obx5
