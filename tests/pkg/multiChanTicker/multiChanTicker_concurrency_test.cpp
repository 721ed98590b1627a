#include "pkg/multiChanTicker/multiChanTicker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/orvLogger/orvLogger.h"
#include "support/harness.h"

using namespace std::chrono_literals;

TEST(MultiChanTicker, HandsEachTickToQueuesInOrder) {
  auto t = multichanticker::NewTicker(10ms);
  auto a = orvchan::MakeChan<orvcore::Time>(0);
  auto b = orvchan::MakeChan<orvcore::Time>(0);
  t->AddChannel(a);
  t->AddChannel(b);
  for (int i = 0; i < 3; ++i) {
    auto ta = a->Recv();
    auto tb = b->Recv();
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(*ta, *tb);  // the same tick, first to a, then to b
  }
  t->Close();
}

TEST(MultiChanTicker, SlowConsumerKeepsOnePendingTick) {
  auto t = multichanticker::NewTicker(5ms);
  auto a = orvchan::MakeChan<orvcore::Time>(0);
  t->AddChannel(a);
  auto first = a->Recv();
  ASSERT_TRUE(first);
  auto backAt = orvcore::UnixNano(orvcore::Now()) + 60'000'000;
  std::this_thread::sleep_for(60ms);  // about a dozen ticks fall due
  // The worker holds the next tick in its hand-over and the timer keeps one
  // more; all others are dropped, so the fourth tick is a fresh one.
  auto second = a->Recv();
  auto third = a->Recv();
  auto fourth = a->Recv();
  ASSERT_TRUE(second && third && fourth);
  EXPECT_LT(orvcore::UnixNano(*second), backAt);
  EXPECT_LT(orvcore::UnixNano(*third), backAt);
  EXPECT_GE(orvcore::UnixNano(*fourth), backAt);
  t->Close();
}

TEST(MultiChanTicker, CloseAbandonsAHandOverToASlowConsumer) {
  harness::LogCapture cap;
  orvlogger::SetDebug(true);
  auto t = multichanticker::NewTicker(5ms);
  auto never = orvchan::MakeChan<orvcore::Time>(0);  // nobody takes from it
  t->AddChannel(never);
  std::this_thread::sleep_for(20ms);
  t->Close();  // must return although the hand-over waits
  orvlogger::SetDebug(false);
  cap.Stop();
  ASSERT_FALSE(cap.Debugs().empty());
  EXPECT_EQ(cap.Debugs().back(), "[MultiChanTicker] [DONE]");
  bool tick = false;
  for (const auto& d : cap.Debugs()) tick |= d.rfind("[MultiChanTicker] [Tick ", 0) == 0;
  EXPECT_TRUE(tick);
}
