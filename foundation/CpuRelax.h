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

}  // namespace obx5
