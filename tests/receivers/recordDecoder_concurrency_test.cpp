// PutRecords against a consumer slower than the sender: every record once,
// in order; and a sender that gives up when told to stop.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pkg/orvMetric/metricChan.h"
#include "receivers/recordDecoder.h"

namespace {

// Records numbered from..from+n-1 in their field "i".
std::vector<orvmetric::OrvMetricPtr> numbered(size_t from, size_t n) {
  std::vector<orvmetric::OrvMetricPtr> b;
  for (size_t i = from; i < from + n; ++i) {
    auto [m, err] = orvmetric::New("m", orvmetric::TagMap{}, orvmetric::MetaMap{},
                                   orvmetric::FieldMap{{"i", orvmetric::FieldValue(int64_t(i))}}, orvcore::Time{});
    b.push_back(m);
  }
  return b;
}

TEST(PutRecordsConcurrency, SlowConsumerGetsEveryRecordInOrder) {
  // A hand-over queue, a small one, and one that holds the batch.
  for (size_t cap : {size_t(0), size_t(4), size_t(64)}) {
    SCOPED_TRACE(cap);
    auto q = orvmetric::MakeMetricChan(cap);
    auto stop = orvchan::MakeChan<bool>(0);
    constexpr size_t kN = 3000;
    std::vector<int64_t> got;
    std::thread consumer([&] {
      orvmetric::OrvMetricPtr m;
      while (got.size() < kN && q->Recv(m)) {
        ASSERT_TRUE(m);
        got.push_back(std::get<int64_t>(m->GetField("i").first));
        // Now and then slower than the sender, so that it finds the queue full.
        if (got.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    size_t put = 0;
    for (size_t from = 0; from < kN; from += kN / 3) {
      auto batch = numbered(from, kN / 3);
      put += receivers::PutRecords(q, stop, batch);
    }
    consumer.join();
    EXPECT_EQ(put, kN);
    ASSERT_EQ(got.size(), kN);
    for (size_t i = 0; i < kN; ++i) ASSERT_EQ(got[i], int64_t(i));
  }
}

TEST(PutRecordsConcurrency, StopEndsTheWaitOnAQueueNobodyEmpties) {
  auto q = orvmetric::MakeMetricChan(8);
  auto stop = orvchan::MakeChan<bool>(0);
  auto batch = numbered(0, 100);
  std::thread closer([&] {
    while (q->Len() < q->Cap()) std::this_thread::yield();
    stop->Close();
  });
  EXPECT_EQ(receivers::PutRecords(q, stop, batch), 8u);
  closer.join();
  EXPECT_EQ(q->Len(), 8u);
}

}  // namespace
