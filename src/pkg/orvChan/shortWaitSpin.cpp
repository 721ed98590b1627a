/*
 * Decides once per process, from the first calling thread's CPU affinity, whether any waiter may
 * spin.
 */
#include "pkg/orvChan/shortWaitSpin.h"

#include <sched.h>

#include <thread>

namespace orvchan {

bool ShortWaitSpin::spinningPays() noexcept {
  static const bool pays = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pinned to 2 of 64 processors, n is 2, so spinning stays off; a fallback count of 0 (unknown)
    // does the same.
    const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                              : static_cast<int>(std::thread::hardware_concurrency());
    return n >= 4;
  }();
  return pays;
}

}  // namespace orvchan
