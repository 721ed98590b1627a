#include "pkg/orvMetric/recordPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvChan/chan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace {

// Records made on several threads and dropped on another, as receivers and
// the sink manager do: every record arrives intact and in order.
TEST(RecordPool, RecordsMadeAndDroppedOnDifferentThreads) {
  auto q = orvchan::MakeChan<orvmetric::OrvMetricPtr>(200);
  constexpr int kMakers = 4, kEach = 20000;
  std::vector<std::thread> makers;
  for (int t = 0; t < kMakers; ++t)
    makers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [m, err] = orvmetric::New("m", {{"maker", std::to_string(t)}}, {},
                                       {{"value", orvmetric::Value(int64_t{i})}}, orvcore::Time{});
        ASSERT_FALSE(err);
        ASSERT_TRUE(q->Send(std::move(m)));
      }
    });
  std::vector<int64_t> next(kMakers, 0);
  for (int got = 0; got < kMakers * kEach; ++got) {
    auto m = q->Recv();
    ASSERT_TRUE(m.has_value());
    const int t = std::stoi((*m)->GetTag("maker").first);
    ASSERT_EQ(std::get<int64_t>((*m)->GetField("value").first), next[static_cast<size_t>(t)]++);
  }
  for (auto& th : makers) th.join();
}

// Blocks taken on one thread and given back on another are reused, each
// holds its owner's bytes untouched, and the shared store keeps a bounded
// number however many are given back.
TEST(RecordPool, BlocksMoveBetweenThreadsAndTheStoreStaysBounded) {
  // Pools live as long as the threads that use them: the process.
  static auto* const kPool = new orvmetric::pool::BlockPool(64);
  auto& pool = *kPool;
  auto q = orvchan::MakeChan<void*>(256);
  constexpr int kBlocks = 20000;
  std::thread maker([&] {
    for (int i = 0; i < kBlocks; ++i) {
      void* b = pool.Get();
      std::memset(b, i & 0xff, 64);
      ASSERT_TRUE(q->Send(b));
    }
    q->Close();
  });
  std::vector<void*> held;
  int i = 0;
  while (auto b = q->Recv()) {
    const auto* p = static_cast<const unsigned char*>(*b);
    ASSERT_EQ(p[0], i & 0xff);
    ASSERT_EQ(p[63], i & 0xff);
    ++i;
    // Half are held until the end, so the store sees a large give-back.
    if (i % 2) held.push_back(*b);
    else pool.Put(*b);
  }
  maker.join();
  EXPECT_EQ(i, kBlocks);
  for (void* b : held) pool.Put(b);
  EXPECT_LE(pool.SharedBlocks(), 1024u);
}

}  // namespace
