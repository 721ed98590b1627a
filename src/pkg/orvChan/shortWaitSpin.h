#pragma once
// A stage that moves records at a high rate sleeps for tens of microseconds
// at a time, and on a virtual machine each wake-up takes 20-40 us by itself:
// the queue behind it runs dry or the one before it fills while the stage is
// waking. ShortWaitSpin lets such a stage spin for a while before it sleeps,
// but only while its waits are short: a stage that waits for the next tick
// (collection at a one-second interval) never spins, and on a machine with
// fewer than four processors nothing spins: there the spinning thread would
// take the processor from the very thread it waits for.
//
// Use: spin.Spin(ready); spin.BeforeBlock(); <the blocking wait, which
// returns at once when ready>; spin.AfterBlock();
// One object per waiting thread; not for sharing.

#include <chrono>
#include <cstdint>

#include "pkg/orvCore/cpuHints.h"

namespace orvchan {

class ShortWaitSpin {
 public:
  using Clock = std::chrono::steady_clock;
  // A blocking wait that ended within kShort counts as short; after one,
  // the next wait spins for up to kSpin first.
  static constexpr std::chrono::microseconds kShort{50};
  static constexpr std::chrono::microseconds kSpin{30};

  // Spins until ready() holds or the spin time is over; true when ready.
  // Does not spin at all after a long wait.
  template <class Ready>
  bool Spin(Ready ready) noexcept {
    if (!lastShort_ || !spinningPays()) return false;
    const Clock::time_point until = Clock::now() + kSpin;
    for (uint32_t round = 1;; ++round) {
      if (ready()) return true;
      orvcore::CpuRelax();
      if ((round & 31) == 0 && Clock::now() >= until) return false;
    }
  }
  void BeforeBlock() noexcept { blockedAt_ = Clock::now(); }
  void AfterBlock() noexcept { lastShort_ = Clock::now() - blockedAt_ < kShort; }

 private:
  static bool spinningPays() noexcept;

  Clock::time_point blockedAt_{};
  bool lastShort_ = false;
};

}  // namespace orvchan
