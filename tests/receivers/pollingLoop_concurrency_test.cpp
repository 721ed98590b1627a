// The polling receivers' loop on their worker: polls at once and on ticks,
// and a poll that takes the stop request itself ends the loop.
#include "receivers/pollingLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/testProcess.h"

namespace {

using namespace std::chrono_literals;

TEST(PollingLoop, PollsAtOnceAndOnEveryTickUntilClose) {
  std::atomic<int> polls{0};
  orvchan::Worker w;
  w.Start("", nullptr, [&] { receivers::RunPollingLoop(w, "Poller", 1ms, [&] { ++polls; }); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return polls.load() >= 3; }, 10s, 1ms));
  w.Close();  // returns: the loop's wait for the next tick took the request
}

// A poll that hands work out waits on the worker's Done() beside its own
// queue; when the stop request comes there, the loop ends after that poll
// instead of waiting for a request that was already taken.
TEST(PollingLoop, PollThatTakesTheStopRequestEndsTheLoop) {
  std::atomic<int> polls{0};
  std::atomic<bool> inPoll{false};
  auto never = orvchan::MakeChan<int>(0);
  orvchan::Worker w;
  w.Start("", nullptr, [&] {
    receivers::RunPollingLoop(w, "Poller", 24h, [&] {
      ++polls;
      inPoll = true;
      int v = 0;
      bool ok = false, dv = false, dok = false;
      if (orvchan::Select(orvchan::RecvCase(never, v, ok), orvchan::RecvCase(w.Done(), dv, dok)) == 1)
        w.MarkStopping();
    });
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return inPoll.load(); }, 10s));
  w.Close();
  EXPECT_EQ(polls.load(), 1);
}

}  // namespace
