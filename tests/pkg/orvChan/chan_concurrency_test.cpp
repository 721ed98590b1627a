#include "pkg/orvChan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/orvChan/timer.h"
#include "pkg/orvChan/waitGroup.h"

using namespace orvchan;

TEST(Chan, BufferedFifoAndClose) {
  Chan<int> c(3);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_FALSE(c.TrySend(4));
  c.Close();
  EXPECT_FALSE(c.Send(5));
  int v = 0;
  EXPECT_EQ(c.TryRecv(v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(*c.Recv(), 2);
  EXPECT_EQ(*c.Recv(), 3);
  EXPECT_FALSE(c.Recv().has_value());
  EXPECT_EQ(c.TryRecv(v), -1);
}

TEST(Chan, UnbufferedSendCompletesOnlyWithWaitingReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));  // nobody waits
  std::thread r([&] { EXPECT_EQ(*c.Recv(), 7); });
  c.Send(7);
  r.join();
}

TEST(Chan, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 8, kPer = 20000;
  auto c = MakeChan<int>(200);
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) c->Send(p * kPer + i);
    });
  std::vector<int> seenLast(kProducers, -1);
  long long sum = 0;
  for (int i = 0; i < kProducers * kPer; ++i) {
    int v = *c->Recv();
    int p = v / kPer;
    EXPECT_GT(v, seenLast[p]);  // FIFO per producer
    seenLast[p] = v;
    sum += v;
  }
  for (auto& t : ps) t.join();
  long long n = kProducers * kPer;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Select, CloseDuringSelectWakesIt) {
  auto a = MakeChan<int>(0);
  auto done = MakeChan<bool>(0);
  std::thread t([&] {
    int v;
    bool ok = true, dv, dok = true;
    int w = Select(RecvCase(a, v, ok), RecvCase(done, dv, dok));
    EXPECT_EQ(w, 1);
    EXPECT_FALSE(dok);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done->Close();
  t.join();
}
