/*
 * Holds one begun flag and one deadline for the whole process, both written under a mutex and
 * readable without it as atomics. The first BeginShutdown fixes the deadline and wakes the threads
 * blocked in SleepUnlessShutdown. ShutdownTimeLeft then shortens its callers' waits as the
 * deadline nears.
 */
#include "pkg/orvChan/shutdown.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orvchan {

namespace {

std::mutex gMu;
std::condition_variable gCv;
std::atomic<bool> gBegun{false};
std::atomic<SteadyClock::rep> gDeadline{SteadyClock::time_point::max().time_since_epoch().count()};

}  // namespace

void BeginShutdown(std::chrono::nanoseconds budget) {
  {
    std::lock_guard<std::mutex> lk(gMu);
    if (gBegun.load()) return;
    auto d = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(budget);
    gDeadline.store(d.time_since_epoch().count());
    // Stored after the deadline, so a thread that sees the flag set also sees the deadline that
    // belongs to it.
    gBegun.store(true);
  }
  gCv.notify_all();
}

bool ShuttingDown() noexcept { return gBegun.load(std::memory_order_acquire); }

SteadyClock::time_point ShutdownDeadline() noexcept {
  return SteadyClock::time_point(SteadyClock::duration(gDeadline.load(std::memory_order_acquire)));
}

bool SleepUnlessShutdown(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(gMu);
  return !gCv.wait_for(lk, d, [] { return gBegun.load(); });
}

std::chrono::nanoseconds ShutdownTimeLeft(std::chrono::nanoseconds cap) {
  if (!ShuttingDown()) return cap;
  auto left = ShutdownDeadline() - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return std::chrono::nanoseconds(0);
  // With 6 s left, a cap of 30 s gives 6 s and a cap of 5 s gives 5 s.
  return std::min(cap, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

void ResetShutdownForTest() {
  std::lock_guard<std::mutex> lk(gMu);
  gBegun.store(false);
  gDeadline.store(SteadyClock::time_point::max().time_since_epoch().count());
}

}  // namespace orvchan
