#include "pkg/orvChan/shortWaitSpin.h"

#include <sched.h>

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace orvchan {

void ShortWaitSpin::relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

bool ShortWaitSpin::spinningPays() noexcept {
  static const bool pays = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                              : static_cast<int>(std::thread::hardware_concurrency());
    return n >= 4;
  }();
  return pays;
}

}  // namespace orvchan
