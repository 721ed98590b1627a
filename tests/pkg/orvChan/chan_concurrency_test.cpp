#include "pkg/orvChan/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/orvChan/timer.h"
#include "pkg/orvChan/waitGroup.h"

using namespace orvchan;
using namespace std::chrono_literals;

namespace {
bool testsupportWait(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}
}  // namespace

TEST(Chan, BufferedFifoCloseDrainsThenReportsClosed) {
  Chan<int> c(3);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_FALSE(c.TrySend(4));
  EXPECT_EQ(c.Len(), 3u);
  c.Close();
  EXPECT_FALSE(c.Send(5));
  EXPECT_FALSE(c.TrySend(5));
  int v = 0;
  EXPECT_EQ(c.TryRecv(v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(*c.Recv(), 2);
  EXPECT_EQ(*c.Recv(), 3);
  EXPECT_FALSE(c.Recv().has_value());
  EXPECT_EQ(c.TryRecv(v), -1);
}

TEST(Chan, UnbufferedSendCompletesOnlyWhileAReceiverWaits) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));  // nobody waits
  int v;
  EXPECT_EQ(c.TryRecv(v), 0);
  std::atomic<bool> received{false};
  std::thread r([&] {
    EXPECT_EQ(*c.Recv(), 7);
    received = true;
  });
  EXPECT_TRUE(c.Send(7));  // returns only once taken
  r.join();
  EXPECT_TRUE(received);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  auto full = MakeChan<int>(1);
  full->Send(1);
  auto empty = MakeChan<int>(0);
  std::thread s([&] { EXPECT_FALSE(full->Send(2)); });
  std::thread r([&] { EXPECT_FALSE(empty->Recv().has_value()); });
  std::this_thread::sleep_for(20ms);  // let both block; the asserts hold either way
  full->Close();
  empty->Close();
  s.join();
  r.join();
  EXPECT_EQ(*full->Recv(), 1);  // the buffered value survives the close
}

// Many producers, one consumer, the shape of every metric queue: nothing is
// lost or duplicated and each producer's order is kept.
TEST(Chan, ManyProducersOneConsumerLoseNothing) {
  for (int variant = 0; variant < 12; ++variant) {
    size_t cap = variant % 3 == 0 ? 0 : variant % 3 == 1 ? 1 : 200;
    bool viaSelect = variant % 6 >= 3;  // the router takes its inputs through a select
    // Producers that put in bursts (a collector's read): the consumer is
    // woken at a burst's end or when the channel is full.
    bool bursts = variant >= 6;
    auto other = MakeChan<int>(0);
    constexpr int kProducers = 8, kPer = 5000;
    auto c = MakeChan<int>(cap);
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
      ps.emplace_back([&, p] {
        for (int i = 0; i < kPer;) {
          std::optional<SendBurst> b;
          if (bursts) b.emplace(c);
          for (int k = 0; k < 37 && i < kPer; ++k, ++i) ASSERT_TRUE(c->Send(p * kPer + i));
        }
      });
    std::vector<int> last(kProducers, -1);
    long long sum = 0;
    for (int i = 0; i < kProducers * kPer; ++i) {
      int v = -1;
      if (viaSelect) {
        int o;
        bool ok, ook;
        ASSERT_EQ(Select(RecvCase(other, o, ook), RecvCase(c, v, ok)), 1);
        ASSERT_TRUE(ok);
      } else {
        v = *c->Recv();
      }
      int p = v / kPer;
      ASSERT_GT(v, last[p]) << "cap " << cap;
      last[p] = v;
      sum += v;
    }
    for (auto& t : ps) t.join();
    long long n = kProducers * kPer;
    EXPECT_EQ(sum, n * (n - 1) / 2) << "cap " << cap;
    int v;
    EXPECT_EQ(c->TryRecv(v), 0);
  }
}

// A receiver that waits while a burst is put is woken when the burst ends,
// however long the burst lasts.
TEST(Chan, BurstWakesAWaitingReceiverAtItsEnd) {
  auto c = MakeChan<int>(200);
  std::atomic<int> got{0};
  std::thread consumer([&] {
    int v;
    while (c->Recv(v)) got += v;
  });
  std::this_thread::sleep_for(5ms);  // the consumer is most likely asleep now
  {
    SendBurst b(c);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c->Send(i));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(testsupportWait([&] { return got.load() == 6; }));
  c->Close();
  consumer.join();
}

// A hand-over to a slow consumer: the producer waits, nothing piles up
// beyond the capacity.
TEST(Chan, SlowConsumerHoldsProducersBack) {
  auto c = MakeChan<int>(2);
  std::atomic<int> sent{0};
  std::thread p([&] {
    for (int i = 0; i < 20; ++i) {
      c->Send(i);
      sent++;
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1ms);
    EXPECT_LE(sent.load() - i, 3);  // at most cap + the one in hand
    EXPECT_EQ(*c->Recv(), i);
  }
  p.join();
}

// A consumer that takes only batches still lets senders in that wait for a
// full queue, and every producer's values arrive whole and in order, whether
// it puts them one by one or in batches (a batch that does not fit goes in
// partly, the rest waits).
TEST(Chan, BatchHandOverKeepsEveryProducersOrder) {
  auto c = MakeChan<int>(64);
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&, p] {
      if (p % 2 == 0) {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(c->Send(p * kEach + i));
        return;
      }
      int vals[40];
      for (int i = 0; i < kEach;) {
        const int n = std::min(40, kEach - i);
        for (int k = 0; k < n; ++k) vals[k] = p * kEach + i + k;
        int put = static_cast<int>(c->TrySendMany(vals, static_cast<size_t>(n)));
        for (int k = put; k < n; ++k) ASSERT_TRUE(c->Send(vals[k]));
        i += n;
      }
    });
  std::vector<int> next(kProducers, 0);
  int got = 0, batch[48];
  while (got < kProducers * kEach) {
    const size_t n = c->TryRecvMany(batch, 48);
    if (n == 0) std::this_thread::yield();
    for (size_t i = 0; i < n; ++i) {
      const int p = batch[i] / kEach;
      ASSERT_EQ(batch[i] % kEach, next[static_cast<size_t>(p)]++);
    }
    got += static_cast<int>(n);
  }
  for (auto& t : ps) t.join();
  EXPECT_EQ(c->Len(), 0u);
  c->Close();
  EXPECT_EQ(c->TryRecvMany(batch, 48), 0u);
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(c->TrySendMany(batch, 2), 0u);
  // A hand-over queue with nobody waiting takes nothing, and leaves the
  // value where it was.
  auto h = MakeChan<std::shared_ptr<int>>(0);
  std::shared_ptr<int> one[1] = {std::make_shared<int>(5)};
  EXPECT_EQ(h->TrySendMany(one, 1), 0u);
  ASSERT_TRUE(one[0]);
  EXPECT_EQ(*one[0], 5);
  // TrySendFrom likewise: a value that a full or closed queue did not take
  // stays with the caller; a value taken is moved.
  auto q = MakeChan<std::shared_ptr<int>>(1);
  auto v = std::make_shared<int>(6);
  EXPECT_TRUE(q->TrySendFrom(v));
  EXPECT_FALSE(v);
  v = std::make_shared<int>(7);
  EXPECT_FALSE(q->TrySendFrom(v));
  ASSERT_TRUE(v);
  q->Close();
  EXPECT_FALSE(q->TrySendFrom(v));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
}

TEST(Select, PicksReadyCaseAndDefault) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<int>(1);
  int va = 0, vb = 0;
  bool oka = false, okb = false;
  EXPECT_EQ(TrySelect(RecvCase(a, va, oka), RecvCase(b, vb, okb)), -1);
  b->Send(5);
  EXPECT_EQ(Select(RecvCase(a, va, oka), RecvCase(b, vb, okb)), 1);
  EXPECT_TRUE(okb);
  EXPECT_EQ(vb, 5);
  // Send cases: a has room, b is full.
  b->Send(6);
  int x = 1, y = 2;
  bool sx = false, sy = false;
  EXPECT_EQ(Select(SendCase(b, y, sy), SendCase(a, x, sx)), 1);
  EXPECT_TRUE(sx);
  EXPECT_EQ(*a->Recv(), 1);
}

TEST(Select, FairWhenSeveralAreReady) {
  auto a = MakeChan<int>(1000);
  auto b = MakeChan<int>(1000);
  for (int i = 0; i < 1000; ++i) {
    a->Send(i);
    b->Send(i);
  }
  int counts[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) {
    int v;
    bool ok;
    int w = Select(RecvCase(a, v, ok), RecvCase(b, v, ok));
    counts[w]++;
  }
  EXPECT_GT(counts[0], 350);
  EXPECT_GT(counts[1], 350);
}

TEST(Select, ClosedChannelIsAlwaysReady) {
  auto done = MakeChan<bool>(0);
  auto never = MakeChan<int>(0);
  done->Close();
  for (int i = 0; i < 50; ++i) {
    bool d = true, dok = true;
    int v;
    bool ok;
    EXPECT_EQ(Select(RecvCase(never, v, ok), RecvCase(done, d, dok)), 1);
    EXPECT_FALSE(dok);
  }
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
  std::this_thread::sleep_for(10ms);
  done->Close();
  t.join();
}

// The done handshake of every component under stress: workers select on
// work and done while producers keep sending; Close meets the worker only
// through done, and every value a worker took is accounted for.
TEST(Select, DoneHandshakeWhileProducersSend) {
  for (int round = 0; round < 20; ++round) {
    auto work = MakeChan<int>(round % 2 ? 0 : 16);
    auto done = MakeChan<bool>(0);
    std::atomic<long> taken{0}, sent{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
      while (true) {
        int v;
        bool ok, dv, dok;
        int w = Select(RecvCase(work, v, ok), RecvCase(done, dv, dok));
        if (w == 1) break;
        taken++;
      }
      done->Close();
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([&] {
        while (!stop) {
          int v = 1;
          bool ok;
          // A producer never blocks forever: it gives up when the consumer is gone.
          if (TrySelect(SendCase(work, v, ok)) == 0) sent++;
          else std::this_thread::yield();
        }
      });
    std::this_thread::sleep_for(2ms);
    done->Send(true);
    bool v;
    while (done->Recv(v)) {
    }
    worker.join();
    stop = true;
    for (auto& t : producers) t.join();
    int rest;
    while (work->TryRecv(rest) == 1) taken++;
    EXPECT_EQ(taken.load(), sent.load());
  }
}

// Several selects compete for the same channels; each value goes to
// exactly one of them.
TEST(Select, CompetingSelectsTakeEachValueOnce) {
  auto a = MakeChan<int>(0);
  auto b = MakeChan<int>(4);
  auto quit = MakeChan<bool>(0);
  std::atomic<long> sum{0}, count{0};
  std::vector<std::thread> rs;
  for (int r = 0; r < 4; ++r)
    rs.emplace_back([&] {
      while (true) {
        int v;
        bool ok, q, qok;
        int w = Select(RecvCase(a, v, ok), RecvCase(b, v, ok), RecvCase(quit, q, qok));
        if (w == 2) return;
        sum += v;
        count++;
      }
    });
  std::thread s1([&] {
    for (int i = 1; i <= 3000; ++i) a->Send(i);
  });
  std::thread s2([&] {
    for (int i = 1; i <= 3000; ++i) b->Send(i);
  });
  s1.join();
  s2.join();
  testsupportWait([&] { return count.load() == 6000; });
  quit->Close();
  for (auto& t : rs) t.join();
  EXPECT_EQ(count.load(), 6000);
  EXPECT_EQ(sum.load(), 2L * 3000 * 3001 / 2);
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    wg.Add(1);
    ts.emplace_back([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 8);
  for (auto& t : ts) t.join();
}

TEST(PeriodicTimer, DropsTicksThatFindTheSlotFull) {
  PeriodicTimer t;
  t.Start(20ms);
  std::this_thread::sleep_for(130ms);  // about 6 ticks fall due, one is kept
  orvcore::Time a;
  EXPECT_EQ(t.C()->TryRecv(a), 1);
  EXPECT_EQ(t.C()->TryRecv(a), 0);
  auto b = t.C()->Recv();  // the grid goes on
  ASSERT_TRUE(b.has_value());
  EXPECT_GT(orvcore::UnixNano(*b), orvcore::UnixNano(a));
  t.Stop();
}

TEST(OneShotTimer, FiresOnceStopsAndRearms) {
  std::atomic<int> fired{0};
  OneShotTimer t([&] { fired++; });
  t.Reset(5ms);
  ASSERT_TRUE(testsupportWait([&] { return fired.load() == 1; }));
  std::this_thread::sleep_for(15ms);
  EXPECT_EQ(fired.load(), 1);
  t.Reset(50ms);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  std::this_thread::sleep_for(70ms);
  EXPECT_EQ(fired.load(), 1);
  t.Reset(1ms);
  t.Reset(5ms);  // re-arming replaces the deadline
  ASSERT_TRUE(testsupportWait([&] { return fired.load() == 2; }));
}

// A timed select that gives up just as a value comes: the value is either
// taken by the select or left in the channel, never lost or taken twice.
TEST(Chan, SelectUntilRacingASendLosesNoValue) {
  constexpr int kRounds = 2000;
  Chan<int> c(0);
  std::atomic<int> received{0};
  std::thread sender([&] {
    for (int i = 0; i < kRounds; ++i) c.Send(i);
    c.Close();
  });
  int expected = 0;
  while (true) {
    int v = -1;
    bool ok = false;
    const int w = SelectUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(expected % 50),
                              RecvCase(c, v, ok));
    if (w == kSelectTimeout) continue;
    ASSERT_EQ(w, 0);
    if (!ok) break;
    ASSERT_EQ(v, expected);
    ++expected;
    ++received;
  }
  sender.join();
  EXPECT_EQ(received.load(), kRounds);
}

// What a thread has put is counted for that thread only, and only for sends
// that completed: the counts of two producers sending at once stay apart,
// and a refused or closed send counts nothing.
TEST(Chan, SentByThisThreadCountsCompletedSendsPerThread) {
  auto ch = orvchan::MakeChan<int>(8);
  const uint64_t start = orvchan::SentByThisThread();
  EXPECT_TRUE(ch->Send(1));
  EXPECT_TRUE(ch->TrySend(2));
  int more[] = {3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ch->TrySendMany(more, 7), 6u);  // room for six
  EXPECT_FALSE(ch->TrySend(10));            // full
  EXPECT_EQ(orvchan::SentByThisThread() - start, 8u);

  auto shared = orvchan::MakeChan<int>(4);
  uint64_t counted[2] = {0, 0};
  std::thread producers[2];
  for (int p = 0; p < 2; ++p)
    producers[p] = std::thread([&, p] {
      const uint64_t before = orvchan::SentByThisThread();
      for (int i = 0; i < 1000 * (p + 1); ++i) shared->Send(i);
      counted[p] = orvchan::SentByThisThread() - before;
    });
  int v = 0;
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(shared->Recv(v));
  for (auto& t : producers) t.join();
  EXPECT_EQ(counted[0], 1000u);
  EXPECT_EQ(counted[1], 2000u);

  ch->Close();
  const uint64_t beforeClosed = orvchan::SentByThisThread();
  EXPECT_FALSE(ch->Send(11));
  EXPECT_EQ(orvchan::SentByThisThread(), beforeClosed);
}
