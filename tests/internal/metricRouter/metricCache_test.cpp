#include "internal/metricRouter/metricCache.h"

#include <gtest/gtest.h>

#include "internal/metricRouter/routerTestUtil.h"
#include "pkg/orvLogger/orvLogger.h"
#include "support/harness.h"

using routertest::Metric;
using routertest::RecvWithin;

namespace {

// A started cache with a rule that reports how many records an interval had
// ("count") and the sum of their values ("total").
struct CacheRig {
  explicit CacheRig(int periods) {
    auto [c, err] = metricrouter::NewCache(out, ticker, &wg, periods);
    EXPECT_FALSE(err) << err.message();
    cache = std::move(c);
    EXPECT_FALSE(cache->AddAggregation("count", "len(values)", "true", {}, {}));
    EXPECT_FALSE(cache->AddAggregation("total", "sum(values)", "true", {}, {}));
    cache->Start();
  }
  ~CacheRig() {
    cache->Close();
    wg.Wait();
  }
  void AddN(int n, double value, int64_t t = 1000) {
    for (int i = 0; i < n; ++i) cache->Add(Metric("m", {}, {}, value, t + i));
  }
  // The two results of one evaluation: count and total.
  std::pair<orvmetric::OrvMetricPtr, orvmetric::OrvMetricPtr> Results() {
    auto a = RecvWithin(out);
    auto b = RecvWithin(out);
    return {a, b};
  }

  std::shared_ptr<routertest::ManualTicker> ticker = std::make_shared<routertest::ManualTicker>();
  orvchan::WaitGroup wg;
  orvmetric::MetricChan out = orvmetric::MakeMetricChan(16);
  std::unique_ptr<metricrouter::MetricCache> cache;
};

int64_t intValue(const orvmetric::OrvMetricPtr& m) {
  const auto* v = m->FindField("value");
  return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
}

TEST(MetricCache, OnePeriodHandsOverEachIntervalAlone) {
  CacheRig rig(1);
  ASSERT_EQ(rig.ticker->Channels(), 2u);  // twice, so that a hand-over waits for the close
  rig.AddN(10, 1.0);
  const orvcore::Time t1 = orvcore::FromUnix(100), t2 = orvcore::FromUnix(110);
  rig.ticker->Tick(t1);
  auto [count, total] = rig.Results();
  ASSERT_TRUE(count && total);
  EXPECT_EQ(intValue(count), 10);
  // With one period both stamps of the hand-over are the closing tick.
  EXPECT_EQ(count->Time(), t1);

  rig.AddN(4, 2.5);
  rig.ticker->Tick(t2);
  auto [count2, total2] = rig.Results();
  ASSERT_TRUE(count2 && total2);
  EXPECT_EQ(intValue(count2), 4);
  EXPECT_EQ(total2->String(), "Name: total, Tags: map[], Meta: map[], fields: map[value:10], Timestamp: " +
                                  std::to_string(orvcore::UnixNano(t2)));
}

// The ticker stops between the two hand-overs of its last tick: the interval
// it closed is evaluated all the same.
TEST(MetricCache, LastIntervalEvaluatedWhenTheTickerStopsBetweenHandOvers) {
  CacheRig rig(1);
  rig.AddN(3, 2.0);
  rig.ticker->HalfTick(orvcore::FromUnix(100));
  rig.cache->Close();
  auto [count, total] = rig.Results();
  ASSERT_TRUE(count && total);
  EXPECT_EQ(intValue(count), 3);
  EXPECT_EQ(count->Time(), orvcore::FromUnix(100));
}

TEST(MetricCache, EmptyIntervalIsNotEvaluated) {
  orvlogger::SetDebug(true);
  harness::LogCapture cap;
  {
    CacheRig rig(1);
    rig.ticker->Tick(orvcore::FromUnix(100));  // nothing added
    rig.AddN(1, 1.0);
    rig.ticker->Tick(orvcore::FromUnix(110));
    auto [count, total] = rig.Results();
    ASSERT_TRUE(count);
    EXPECT_EQ(count->Time(), orvcore::FromUnix(110));  // the first results come from the second tick
  }
  cap.Stop();
  orvlogger::SetDebug(false);
  EXPECT_EQ(routertest::CountContaining(cap.Debugs(), "[MetricCache] [EMPTY INTERVAL?]"), 1)
      << ::testing::PrintToString(cap.Debugs());
}

TEST(MetricCache, RingOfPeriodsAndGetPeriod) {
  CacheRig rig(3);
  const orvcore::Time before = orvcore::Now();
  rig.AddN(2, 1.0, 500);
  const orvcore::Time t1 = orvcore::FromUnix(100), t2 = orvcore::FromUnix(110), t3 = orvcore::FromUnix(120);
  rig.ticker->Tick(t1);
  auto [c1, s1] = rig.Results();
  ASSERT_TRUE(c1);
  EXPECT_EQ(intValue(c1), 2);
  // The very first interval began when the cache started.
  EXPECT_GE(c1->Time(), before - std::chrono::seconds(10));

  rig.AddN(3, 1.0, 2000);
  rig.ticker->Tick(t2);
  auto [c2, s2] = rig.Results();
  ASSERT_TRUE(c2);
  EXPECT_EQ(intValue(c2), 3);
  EXPECT_EQ(c2->Time(), t1);  // several periods: the start of the closed interval

  rig.AddN(1, 1.0, 3000);
  auto p0 = rig.cache->GetPeriod(0);
  EXPECT_EQ(p0.startstamp, t2);
  EXPECT_EQ(p0.stopstamp, orvcore::FromUnixNano(3000));
  EXPECT_EQ(p0.metrics.size(), 1u);
  auto p1 = rig.cache->GetPeriod(1);
  EXPECT_EQ(p1.startstamp, t1);
  EXPECT_EQ(p1.stopstamp, t2);
  EXPECT_EQ(p1.metrics.size(), 3u);
  auto p2 = rig.cache->GetPeriod(2);
  EXPECT_EQ(p2.stopstamp, t1);
  EXPECT_EQ(p2.metrics.size(), 2u);

  // The ring wraps: after the third tick the oldest period is reused, and
  // its left-over storage is not part of it.
  rig.ticker->Tick(t3);
  (void)rig.Results();
  auto reused = rig.cache->GetPeriod(0);
  EXPECT_EQ(reused.startstamp, t3);
  EXPECT_TRUE(reused.metrics.empty());
  rig.AddN(1, 1.0, 4000);
  EXPECT_EQ(rig.cache->GetPeriod(0).metrics.size(), 1u);
  EXPECT_EQ(rig.cache->GetPeriod(0).metrics[0]->Time(), orvcore::FromUnixNano(4000));

  for (int age : {-1, 3}) {
    const orvcore::Time now = orvcore::Now();
    auto p = rig.cache->GetPeriod(age);
    EXPECT_TRUE(p.metrics.empty());
    EXPECT_EQ(p.startstamp, p.stopstamp);
    EXPECT_GE(p.startstamp, now);
  }
}

TEST(MetricCache, IntervalIsClosedBeforeTheTickerMovesOn) {
  // Whatever comes after the cache in the ticker's order (the collectors)
  // gets the tick only once the interval is closed: records added right
  // after the hand-over belong to the new interval, also while the engine
  // still evaluates the old one.
  CacheRig rig(1);
  for (int round = 0; round < 50; ++round) {
    rig.AddN(5, 1.0);
    rig.ticker->Tick(orvcore::FromUnix(100 + 2 * round));
    rig.AddN(7, 1.0);
    auto [c, s] = rig.Results();
    ASSERT_TRUE(c);
    EXPECT_EQ(intValue(c), 5);
    rig.ticker->Tick(orvcore::FromUnix(101 + 2 * round));
    auto [c7, s7] = rig.Results();
    ASSERT_TRUE(c7);
    EXPECT_EQ(intValue(c7), 7);
  }
}

TEST(MetricCache, DeleteAggregationIsPassedOn) {
  CacheRig rig(1);
  EXPECT_FALSE(rig.cache->DeleteAggregation("total"));
  auto err = rig.cache->DeleteAggregation("total");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no aggregation for metric name total");
}

}  // namespace
