// When a stage spins before it sleeps: only after a short wait, only until
// what it waits for is ready or the spin time is over, and never on a
// machine too small for a spinning thread.

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>

#include "pkg/orvChan/shortWaitSpin.h"

namespace {

bool enoughProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;
}

TEST(ShortWaitSpin, SpinsOnlyAfterAShortWait) {
  orvchan::ShortWaitSpin spin;
  int calls = 0;
  auto readyThird = [&calls] { return ++calls >= 3; };
  // Nothing waited yet, and after a long wait: no spin, ready() not asked.
  EXPECT_FALSE(spin.Spin(readyThird));
  spin.BeforeBlock();
  std::this_thread::sleep_for(orvchan::ShortWaitSpin::kShort + std::chrono::milliseconds(1));
  spin.AfterBlock();
  EXPECT_FALSE(spin.Spin(readyThird));
  EXPECT_EQ(calls, 0);

  // After a short wait it spins until ready, or gives up at the spin time.
  spin.BeforeBlock();
  spin.AfterBlock();
  const bool spins = enoughProcessors();
  EXPECT_EQ(spin.Spin(readyThird), spins);
  EXPECT_EQ(calls, spins ? 3 : 0);
  auto t0 = orvchan::ShortWaitSpin::Clock::now();
  EXPECT_FALSE(spin.Spin([] { return false; }));
  if (spins) {
    EXPECT_GE(orvchan::ShortWaitSpin::Clock::now() - t0, orvchan::ShortWaitSpin::kSpin);
  }
}

}  // namespace
