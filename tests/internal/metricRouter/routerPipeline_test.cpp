// The real pieces together: ticker, a collector read on every tick, the
// router with its interval cache and aggregation engine, and the output queue
// a sink manager would read.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "collectors/collectorManager.h"
#include "internal/metricRouter/metricRouter.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvTopology/orvTopology.h"
#include "internal/metricRouter/routerTestUtil.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvCore/compilerWarnings.h"
#include "support/testProcess.h"

namespace {

// Stands in for the collector manager: registered with the ticker after the
// router (as the entry point starts them), it puts four per-thread records
// into the collectors' queue on every tick.
class TickCollector {
 public:
  TickCollector(std::shared_ptr<multichanticker::MultiChanTicker> ticker, orvmetric::MetricChan out)
      : out_(std::move(out)) {
    ticker->AddChannel(tick_);
    th_ = std::thread([this] { run(); });
  }
  ~TickCollector() {
    done_->Close();
    th_.join();
  }

 private:
  void run() {
    while (true) {
      orvcore::Time t{};
      bool tok = false, d = false, dok = false;
      if (orvchan::Select(orvchan::RecvCase(tick_, t, tok), orvchan::RecvCase(done_, d, dok)) == 1) return;
      for (int i = 0; i < 4; ++i) {
        // Their own time stamps; the router replaces them with the tick's.
        auto m = routertest::Metric("cpu_user", {{"type", "hwthread"}, {"type-id", std::to_string(i)}},
                                    {{"unit", "%"}}, 1.0 + i, orvcore::UnixNano(orvcore::Now()));
        if (!out_->Send(m)) return;
      }
    }
  }

  orvmetric::MetricChan out_;
  multichanticker::TickChan tick_ = orvchan::MakeChan<orvcore::Time>(0);
  orvchan::ChanPtr<bool> done_ = orvchan::MakeChan<bool>(0);
  std::thread th_;
};

void runPipeline(int periods) {
  testsupport::TempDir dir;
  const std::string cfg = R"j({
    "interval_timestamp": true,
    "num_cache_intervals": )j" + std::to_string(periods) + R"j(,
    "interval_aggregates": [{
      "name": "cpu_user_avg", "function": "avg(values)",
      "if": "metric.Name() == 'cpu_user' && metric.HasTag('type') && metric.Tags()['type'] == 'hwthread'",
      "tags": {"type": "node"}, "meta": {"unit": "<copy>"}}]})j";
  const orvcore::Duration interval = std::chrono::milliseconds(40);
  auto ticker = multichanticker::NewTicker(interval);
  orvchan::WaitGroup wg;
  auto [router, err] = metricrouter::New(ticker, &wg, routertest::Write(dir, "router.json", cfg));
  ASSERT_TRUE(router) << err.message();
  auto coll = orvmetric::MakeMetricChan(200);
  auto out = orvmetric::MakeMetricChan(200);
  router->AddOutput(out);
  router->AddCollectorInput(coll);
  router->Start();
  auto collector = std::make_unique<TickCollector>(ticker, coll);

  // Interval time stamp -> number of per-thread records carrying it, and
  // the aggregates in arrival order.
  std::map<int64_t, int> perInterval;
  std::vector<orvmetric::OrvMetricPtr> aggregates;
  const std::string host = routertest::ShortHostname();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (aggregates.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto m = routertest::RecvWithin(out, std::chrono::milliseconds(500));
    if (!m) continue;
    if (m->Name() == "cpu_user") {
      ++perInterval[orvcore::UnixNano(m->Time())];
      EXPECT_EQ(*m->FindTag("hostname"), host);
    } else {
      aggregates.push_back(m);
    }
  }

  // Shutdown in the entry point's order: ticker, producers, router.
  ticker->Close();
  collector.reset();
  router->Close();
  EXPECT_EQ(wg.Count(), 0);

  ASSERT_EQ(aggregates.size(), 3u);
  for (const auto& a : aggregates) {
    SCOPED_TRACE(a->String());
    EXPECT_EQ(a->Name(), "cpu_user_avg");
    EXPECT_EQ(*a->FindTag("type"), "node");
    EXPECT_EQ(*a->FindTag("hostname"), host);
    EXPECT_EQ(*a->FindMeta("unit"), "%");
    const auto* v = a->FindField("value");
    ASSERT_TRUE(v && std::holds_alternative<double>(*v));
    // Exactly the four records of one interval: the cache closed the
    // interval before the collector was read for the next.
    EXPECT_EQ(std::get<double>(*v), 2.5);
    const int64_t ts = orvcore::UnixNano(a->Time());
    if (periods == 1) {
      // One period: stamped with the tick that closed the interval, one
      // interval after the time stamp of its records.
      bool found = false;
      for (const auto& [t, n] : perInterval)
        if (t < ts && ts - t <= 3 * interval.count()) found = true;
      EXPECT_TRUE(found) << "no records stamped shortly before " << ts;
    } else {
      // Several periods: the start of the interval, the time its records carry.
      ASSERT_TRUE(perInterval.count(ts)) << "no records stamped " << ts;
      EXPECT_EQ(perInterval[ts], 4);
    }
  }
  for (const auto& [t, n] : perInterval) EXPECT_EQ(n, 4) << t;
}

TEST(RouterPipeline, AggregatesOfEachIntervalOnePeriod) { runPipeline(1); }
TEST(RouterPipeline, AggregatesOfEachIntervalTwoPeriods) { runPipeline(2); }

TEST(RouterPipeline, CollectorManagerCpustatAndTheShippedRouterConfiguration) {
  // The real collector manager reading cpustat from a fixture tree, the
  // router on the shipped configuration: the node average of the per-thread
  // "cpu_used" arrives once per interval.
  (void)orvtopology::CpuInfo();  // read the real topology before the root moves
  const std::string oldRoot = hostfs::Root();
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  const std::string fixtureRoot = std::string(ORV_FIXTURES) + "/cpustat/t0";
  const std::string routerFile = std::string(ORV_SOURCE_DIR) + "/config/router.json";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  hostfs::SetRoot(fixtureRoot);
  testsupport::TempDir dir;
  const std::string collectorsFile = routertest::Write(dir, "collectors.json", R"j({"cpustat": {}})j");
  // Long enough that a loaded machine still reads within the interval: the
  // stamps below assume the tick is taken when it is due.
  const orvcore::Duration interval = std::chrono::milliseconds(200);
  auto ticker = multichanticker::NewTicker(interval);
  orvchan::WaitGroup wg;
  auto [router, rerr] = metricrouter::New(ticker, &wg, routerFile);
  ASSERT_TRUE(router) << rerr.message();
  auto [manager, merr] = collectors::NewCollectorManager(ticker, orvcore::Duration(0), &wg, collectorsFile);
  ASSERT_TRUE(manager) << merr.message();
  auto toSinks = orvmetric::MakeMetricChan(200);
  auto fromCollectors = orvmetric::MakeMetricChan(200);
  router->AddOutput(toSinks);
  manager->AddOutput(fromCollectors);
  router->AddCollectorInput(fromCollectors);
  router->Start();
  manager->Start();

  std::vector<orvmetric::OrvMetricPtr> aggregates;
  std::vector<int64_t> threadRecordTimes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (aggregates.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    auto m = routertest::RecvWithin(toSinks, std::chrono::milliseconds(500));
    if (!m) continue;
    if (m->Name() == "cpu_used_avg") aggregates.push_back(m);
    const std::string* type = m->FindTag("type");
    if (m->Name() == "cpu_used" && type && *type == "hwthread") threadRecordTimes.push_back(orvcore::UnixNano(m->Time()));
  }
  ticker->Close();
  manager->Close();
  router->Close();
  hostfs::SetRoot(oldRoot);
  EXPECT_EQ(wg.Count(), 0);

  ASSERT_EQ(aggregates.size(), 2u);
  ASSERT_GE(threadRecordTimes.size(), 8u);  // four threads in the fixture, two intervals at least
  for (const auto& a : aggregates) {
    const std::string text = a->String();
    EXPECT_EQ(text.substr(0, text.find(", fields")),
              "Name: cpu_used_avg, Tags: map[hostname:" + routertest::ShortHostname() +
                  " type:node], Meta: map[group:CPU source:MetricRouter unit:Percent]");
    const auto* v = a->FindField("value");
    ASSERT_TRUE(v && std::holds_alternative<double>(*v));
    EXPECT_EQ(std::get<double>(*v), 0.0);  // the fixture's counters do not move
    // Stamped with the tick that closed the interval, after its records.
    EXPECT_GT(orvcore::UnixNano(a->Time()), threadRecordTimes.front());
  }
}

}  // namespace
