#pragma once
// Hints to the processor for the hot paths that hand records between
// threads: a pause inside a spin, and loading a cache line ahead of use.
// Each costs a few cycles and changes no result.

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace orvcore {

// One round of a spin-wait: lets the other hardware thread of the core run
// and saves power, where a plain loop would not.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Starts taking the cache line at p over for writing (prefetchw; older x86
// processors run it as a no-op). Written as assembly because the compiler
// turns a write prefetch into a read prefetch for the generic x86-64
// processor. Volatile, so that a function doing nothing but prefetching is
// not dropped as one without effect.
inline void PrefetchForWrite(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// Starts loading the cache line at p for reading.
inline void PrefetchForRead(const void* p) noexcept {
  asm volatile("");
  __builtin_prefetch(p);
}

}  // namespace orvcore
