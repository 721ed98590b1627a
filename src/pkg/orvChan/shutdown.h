#pragma once
// The process-wide shutdown budget. Once shutdown has begun, every retry and
// pause is cut short and every wait for a peer is bounded by the deadline, so
// that SIGTERM ends the daemon in bounded time whatever the peers do; what
// cannot be delivered by then is counted and logged by its component.

#include <chrono>

namespace orvchan {

using SteadyClock = std::chrono::steady_clock;

// The default budget from the signal to the exit.
constexpr std::chrono::seconds kDefaultShutdownBudget{10};

// Starts the shutdown with the given budget; later calls change nothing.
void BeginShutdown(std::chrono::nanoseconds budget = kDefaultShutdownBudget);
bool ShuttingDown() noexcept;
// The point by which everything must have ended; far in the future while no
// shutdown has begun.
SteadyClock::time_point ShutdownDeadline() noexcept;
// Sleeps for d, or until shutdown begins. Returns false when cut short.
bool SleepUnlessShutdown(std::chrono::nanoseconds d);
// The time left to the deadline (zero when it has passed), at most cap.
std::chrono::nanoseconds ShutdownTimeLeft(std::chrono::nanoseconds cap);

// Tests only: forget a begun shutdown.
void ResetShutdownForTest();

}  // namespace orvchan
